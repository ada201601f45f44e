// The Messages source: status of the chat database and reading it as items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/source_item.h"
#include "core/environment.h"
#include "core/records.h"

namespace qnl {

// $HOME/Library/Messages/chat.db; not_found when HOME is unset or empty.
Result<std::string> chat_db_path(const Environment& env = system_environment());

// Snapshots, opens and counts the Messages database; problems are folded into the status.
SourceStatus imessage_status(const Environment& env = system_environment());

// Reads every message of a fresh snapshot of `db_path` as items, at most `limit` rows.
// not_found, permission_denied or read_error as open_chat_db_snapshot and
// read_message_items say.
Result<std::vector<SourceItem>> read_imessage_items(const std::string& db_path,
                                                    std::optional<uint64_t> limit,
                                                    const Environment& env = system_environment());

}  // namespace qnl
