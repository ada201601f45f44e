// Item batches as the service reads them from request bodies: any bytes, never a crash, and
// an accepted batch holds only the fields it promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode_text.h"
#include "http/item_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto batch = qnl::backend::parse_item_batch(body);
  if (!batch.ok()) return 0;
  if (batch->kind.empty() || batch->source_id.empty()) std::abort();
  for (const auto& item : batch->items) {
    if (item.content.empty() || !qnl::is_valid_utf8(item.content)) std::abort();
  }
  return 0;
}
