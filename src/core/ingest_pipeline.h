// The shared path of the source ingest commands: read on the blocking pool, post once, report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "common/result.h"
#include "core/runtime.h"
#include "common/source_item.h"

namespace qnl {

// Reads a whole source, bounded by `limit` when given. Blocking.
using SourceReader = std::function<Result<std::vector<SourceItem>>(std::optional<uint64_t> limit)>;

// The fixed names a source's batch and report carry.
struct SourceLabels {
  std::string kind;           // batch "kind"
  std::string source_id;      // batch and report "source_id"
  std::string report_source;  // report "source"
};

// Runs `reader` on the blocking pool, posts its items in one request (none: no request;
// cancelled by the runtime's stop) and calls `done` on a runtime thread with the report or
// the first error.
void run_ingest_pipeline(Runtime& runtime, SourceReader reader, std::string user_id,
                         std::optional<uint64_t> limit, SourceLabels labels,
                         std::function<void(Result<IngestReport>)> done);

}  // namespace qnl
