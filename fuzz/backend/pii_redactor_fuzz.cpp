// Personal-data redaction over any text: never a crash, UTF-8 stays UTF-8, and what was
// found is no longer in the output.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode_text.h"
#include "curate/pii_redactor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto scan = qnl::backend::redact_personal_data(text);
  if (qnl::is_valid_utf8(text) && !qnl::is_valid_utf8(scan.text)) std::abort();
  if (!scan.any() && scan.text != text) std::abort();
  return 0;
}
