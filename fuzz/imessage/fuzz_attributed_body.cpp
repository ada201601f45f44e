// Feeds arbitrary blobs to the attributed-body extractor. Besides the sanitizers' checks it
// asserts what must hold for any input: the result is valid UTF-8 and a run of the blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/unicode_text.h"
#include "core/backend_client.h"
#include "ingest/imessage/attributed_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qnl::decode_attributed_body(std::span<const uint8_t>(data, size));
  if (text.empty()) return 0;
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  if (!qnl::is_valid_utf8(text) || blob.find(text) == std::string_view::npos) std::abort();
  return 0;
}
