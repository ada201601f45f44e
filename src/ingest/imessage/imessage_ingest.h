// ingest_imessage: the Messages items serialized while the rows are read, then posted once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/records.h"
#include "common/result.h"
#include "core/runtime.h"

namespace qnl {

// An item batch body, byte for byte what item_batch_json("imessage", "imessage", items)
// writes, and the number of items in it.
struct ImessageBatch {
  std::string body;
  uint64_t items = 0;
};

// The items of read_imessage_items for the same arguments, written straight into a batch
// body so that no list of records is held. Same errors as read_imessage_items.
Result<ImessageBatch> read_imessage_batch(const std::string& db_path, std::optional<uint64_t> limit);

// Reads the batch on the blocking pool and, unless it is empty, posts it on a runtime thread;
// `done` gets the report {"imessage", "imessage", items} or the first error ("task join: …"
// when the read did not complete).
void run_imessage_ingest(Runtime& runtime, std::string db_path, std::string user_id,
                         std::optional<uint64_t> limit,
                         std::function<void(Result<IngestReport>)> done);

}  // namespace qnl
