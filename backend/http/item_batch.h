// Reading an item batch ({"kind", "source_id", "items": [SourceItem…]}) from a request body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/source_item.h"

namespace qnl::backend {

// A validated batch, items in the order they arrived.
struct ItemBatch {
  std::string kind;
  std::string source_id;
  std::vector<SourceItem> items;
  // Items whose timestamp text could not be read; they are kept without one.
  size_t unreadable_timestamps = 0;
};

// Longest `kind` accepted; kinds become keys of the status breakdown.
inline constexpr size_t kMaxKindBytes = 64;

// Parses and validates `body` in one streaming pass without building a JSON tree. On failure
// the error is a read_error whose message names the field and the problem, for example
// "items[3].content: expected a string" or "body: not JSON (…)". Unknown keys are skipped;
// null counts as absent for optional fields; a key repeated in one object is refused. A
// timestamp string that is not a readable date-time is dropped and counted, not refused.
Result<ItemBatch> parse_item_batch(std::string_view body);

}  // namespace qnl::backend
