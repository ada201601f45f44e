// The message query over a Messages database and the mapping of its rows to items.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/source_item.h"

namespace qnl {

// The message query: one row per message and chat, oldest first.
extern const std::string_view kMessageQuery;

// The count query of text messages.
extern const std::string_view kCountTextMessagesQuery;

// kMessageQuery, followed by "\nLIMIT n" when a limit is given. Limits beyond the int64
// range, which SQLite would refuse, are written as the int64 maximum.
std::string message_query(std::optional<uint64_t> limit);

// Runs the message query on `db`, maps every row to an item of source type "imessage" and
// hands each item whose content is not empty to `emit`, in row order. The item is reused for
// the next row, so `emit` copies what it keeps. The first row that cannot be read or mapped
// (NULL or out-of-range id or is_from_me, an unexpected storage type, text that is not
// UTF-8) or a database failure stops the run with read_error.
Status for_each_message_item(sqlite3* db, std::optional<uint64_t> limit,
                             const std::function<void(const SourceItem&)>& emit);

// All items of for_each_message_item as a list; read_error and no items on failure.
Result<std::vector<SourceItem>> read_message_items(sqlite3* db, std::optional<uint64_t> limit);

// The number of messages with non-empty text; read_error with the database's message.
Result<int64_t> count_text_messages(sqlite3* db);

}  // namespace qnl
