// Item batches as the service reads them from request bodies: any bytes, never a crash, an
// accepted batch holds only the fields it promises, and a body received in pieces reads the
// same as one buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode_text.h"
#include "http/item_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto batch = qnl::backend::parse_item_batch(body);
  qnl::backend::ChunkedBody pieces;
  for (size_t at = 0; at < size; at += 7) {
    if (!pieces.append(body.data() + at, std::min<size_t>(7, size - at))) return 0;
  }
  auto from_pieces = qnl::backend::parse_item_batch(pieces);
  if (batch.ok() != from_pieces.ok()) std::abort();
  if (!batch.ok()) {
    if (batch.error().message != from_pieces.error().message) std::abort();
    return 0;
  }
  if (from_pieces->items.size() != batch->items.size()) std::abort();
  if (batch->kind.empty() || batch->source_id.empty()) std::abort();
  for (const auto& item : batch->items) {
    if (item.content.empty() || !qnl::is_valid_utf8(item.content)) std::abort();
  }
  return 0;
}
