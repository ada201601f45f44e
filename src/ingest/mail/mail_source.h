// The Mail source: status of the local store and reading sent messages as items.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records.h"
#include "result.h"
#include "source_item.h"

namespace qnl {

// Finds the store under $HOME/Library/Mail and counts sent messages (capped at 20000).
SourceStatus mail_status();

// Reads the sent messages of the store as items, at most `limit` files.
Result<std::vector<SourceItem>> read_mail_items(std::optional<uint64_t> limit);

}  // namespace qnl
