/*
 * Copies well-formed stretches of the input in bulk and writes a replacement character for each
 * ill-formed sequence between them.
 */
#include "utf8_lossy.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace qnl {

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t length = bytes.size();
  size_t run_start = 0;
  size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c >= 0) continue;
    // run_start is the first byte not yet copied. For the bytes 61 FF 62 this appends "a", then
    // U+FFFD, and run_start becomes 2.
    out.append(bytes.data() + run_start, start - run_start);
    out.append(kReplacement);
    run_start = i;
  }
  out.append(bytes.data() + run_start, length - run_start);
  return out;
}

}  // namespace qnl
