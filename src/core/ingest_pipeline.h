// The shared path of the ingest commands: read on the blocking pool, post, report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/environment.h"
#include "core/records.h"
#include "core/runtime.h"
#include "core/source_row.h"

namespace qnl {

// What the page asked an ingest command for.
struct IngestRequest {
  std::string user_id;
  std::optional<uint64_t> limit;   // item and batch readers
  std::vector<std::string> paths;  // picked-file uploads and exports
  std::string me = {};             // picked exports: the participant who is the user
};

// Called once on a runtime thread with the report or the first error.
using IngestDone = std::function<void(Result<IngestReport>)>;

// Reads `source` as its row says on the blocking pool, within `env`. Items and batches are
// posted in one request (none when empty) under the row's backend kind and source id, and
// reported as {report_source, source_id, count}; an upload or picked-exports ingest reports for
// itself. Requests are cancelled by the runtime's stop; a reader that throws answers internal "task
// join: …".
void run_ingest_pipeline(Runtime& runtime, const Environment& env, const SourceRow& source,
                         IngestRequest request, IngestDone done);

}  // namespace qnl
