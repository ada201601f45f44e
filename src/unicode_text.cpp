/*
 * Trims and lower-cases UTF-8 text with ICU's character data, with ASCII-only helpers beside it.
 * Trimming scans inward from both ends and copies what lies between. Lower-casing falls back to
 * the ASCII version when ICU reports a failure, so callers see no error. Offsets count bytes and
 * are held as int32_t, the type ICU works with.
 */
#include "unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace qnl {

namespace {

// Offset where the leading White_Space of `text` ends.
size_t leading_space_end(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    int32_t next = offset;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT gives a negative `c` for ill-formed UTF-8; the scan stops there, so broken bytes are
    // kept as content.
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    offset = next;
  }
  return static_cast<size_t>(offset);
}

// Offset where the trailing White_Space of `text` begins (not before `floor`).
size_t trailing_space_begin(std::string_view text, size_t floor) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto start = static_cast<int32_t>(floor);
  auto offset = static_cast<int32_t>(text.size());
  while (offset > start) {
    int32_t previous = offset;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    offset = previous;
  }
  return static_cast<size_t>(offset);
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

bool is_unicode_white_space(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string trim_unicode_white_space(std::string_view text) {
  const size_t begin = leading_space_end(text);
  // With `begin` as the floor, the end cannot fall before it: three spaces give begin 3 and end 3,
  // hence an empty result.
  const size_t end = trailing_space_begin(text, begin);
  return std::string(text.substr(begin, end - begin));
}

// Empty text counts as blank; text with an ill-formed byte does not.
bool is_blank_unicode(std::string_view text) { return leading_space_end(text) == text.size(); }

std::string to_lower_unicode(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status) || !map) return to_lower_ascii(text);
  const auto source_length = static_cast<int32_t>(text.size());
  // Lower-casing grows UTF-8 by at most a few bytes per character; retry once with the
  // exact size ICU reports when the first guess is short.
  std::string out(text.size() + 16, '\0');
  status = U_ZERO_ERROR;
  // Twenty U+023A take 40 bytes, but their lower case U+2C65 takes 3 bytes each, 60 in all. The
  // first buffer of 56 is too short, ICU returns 60, and the second pass fits exactly.
  int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                         text.data(), source_length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(written), '\0');
    // ICU functions do nothing when entered with a failure status, so the overflow must be cleared
    // first.
    status = U_ZERO_ERROR;
    written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   text.data(), source_length, &status);
  }
  if (U_FAILURE(status)) return to_lower_ascii(text);
  out.resize(static_cast<size_t>(written));
  return out;
}

// The bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace qnl
