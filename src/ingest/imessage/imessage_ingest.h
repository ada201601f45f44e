// Reading the Messages items straight into one batch body, for ingest_imessage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/environment.h"
#include "core/source_row.h"

namespace qnl {

// The batch "kind" and "source_id" of Messages items.
inline constexpr std::string_view kImessageBatchName = "imessage";

// The items of read_imessage_items for the same arguments, written straight into a batch body
// (byte for byte what item_batch_json(kImessageBatchName, kImessageBatchName, items) writes)
// so that no list of records is held. Same errors as read_imessage_items.
Result<ItemBatchBody> read_imessage_batch(const std::string& db_path, std::optional<uint64_t> limit,
                                          const Environment& env = system_environment());

// read_imessage_batch of the user's own database (chat_db_path); not_found without HOME.
Result<ItemBatchBody> read_chat_db_batch(std::optional<uint64_t> limit, const Environment& env);

}  // namespace qnl
