// The RTF document reader of uploads: any bytes, never a crash, and the text is always UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode_text.h"
#include "extract/rtf_document_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text =
      qnl::backend::rtf_document_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (text.ok() && !qnl::is_valid_utf8(*text)) std::abort();
  return 0;
}
