// Feeds arbitrary bytes to the RTF filter and the trimming it relies on, and checks what their
// output can never hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode_text.h"
#include "core/backend_client.h"
#include "ingest/notes/rtf_visible_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = qnl::rtf_visible_text(input);
  // Braces are always dropped and every backslash starts a control sequence.
  if (text.find_first_of("{}\\") != std::string::npos) std::abort();
  // White space is collapsed: nothing to trim, no doubled spaces, no other space characters.
  if (qnl::trim_unicode_white_space(text) != text) std::abort();
  if (qnl::collapse_unicode_white_space(text) != text) std::abort();
  // The filter only removes ASCII and splits at character boundaries, so valid stays valid.
  if (qnl::is_valid_utf8(input) && !qnl::is_valid_utf8(text)) std::abort();
  if (text.size() > input.size()) std::abort();
  // Trimming decodes the tail backwards; it must agree with the forward scans.
  const std::string trimmed = qnl::trim_unicode_white_space(input);
  if (qnl::is_blank_unicode(input) != trimmed.empty()) std::abort();
  if (qnl::trim_unicode_white_space(trimmed) != trimmed) std::abort();
  if (!trimmed.empty() && input.find(trimmed) == std::string_view::npos) std::abort();
  return 0;
}
