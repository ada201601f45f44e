#include "common/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace qnl {

namespace {

// One decoding step: the code point at `offset`, or -1 for an ill-formed subsequence.
// `offset` moves past the character, or past the maximal ill-formed subpart (at least one
// byte), the same split ICU and the WHATWG decoder make. size_t offsets keep texts over
// 2 GiB correct, which ICU's int32 macros would not.
int32_t next_code_point(std::string_view text, size_t& offset) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(offset++);
  if (lead < 0x80) return lead;
  int trail_count = 0;
  int32_t value = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 0; i < trail_count; ++i) {
    if (offset >= text.size()) return -1;
    const uint8_t trail = byte(offset);
    if (trail < low || trail > high) return -1;
    value = (value << 6) | (trail & 0x3F);
    ++offset;
    low = 0x80;
    high = 0xBF;
  }
  return value;
}

// Where the character ending at `end` would begin: the nearest lead byte within four bytes
// back, not before `floor`. Decoding from there tells whether it really ends at `end`.
size_t previous_code_point_start(std::string_view text, size_t floor, size_t end) {
  size_t start = end - 1;
  while (start > floor && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

bool is_space_code(int32_t code) {
  return code >= 0 && is_unicode_white_space(static_cast<char32_t>(code));
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

bool is_unicode_white_space(char32_t code_point) {
  if (code_point < 0x80) {
    return code_point == ' ' || (code_point >= '\t' && code_point <= '\r');
  }
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

namespace {

// The offsets [begin, end) of `text` without its White_Space margins. Only the two ends are
// decoded, so a long text costs what its margins cost.
std::pair<size_t, size_t> unspaced_range(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_space_code(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = previous_code_point_start(text, begin, end);
    size_t next = start;
    const int32_t code = next_code_point(text, next);
    if (next != end || !is_space_code(code)) break;
    end = start;
  }
  return {begin, end};
}

}  // namespace

std::string trim_unicode_white_space(std::string_view text) {
  const auto [begin, end] = unspaced_range(text);
  return std::string(text.substr(begin, end - begin));
}

void trim_unicode_white_space_in_place(std::string& text) {
  const auto [begin, end] = unspaced_range(text);
  text.resize(end);
  text.erase(0, begin);
}

bool is_blank_unicode(std::string_view text) {
  size_t offset = 0;
  while (offset < text.size()) {
    if (!is_space_code(next_code_point(text, offset))) return false;
  }
  return true;
}

std::string collapse_unicode_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t offset = 0;
  while (offset < text.size()) {
    const size_t start = offset;
    if (is_space_code(next_code_point(text, offset))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, offset - start));
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t offset = 0;
  while (offset < text.size()) {
    const size_t start = offset;
    if (next_code_point(text, offset) < 0) {
      out.append(kReplacement);
    } else {
      out.append(text.substr(start, offset - start));
    }
  }
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  if (text.empty()) return {};
  // ICU measures in int32; a text this large is lowered ASCII-only rather than cut.
  if (text.size() > static_cast<size_t>(INT32_MAX) / 2) return to_lower_ascii(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status) || !map) return to_lower_ascii(text);
  const auto source_length = static_cast<int32_t>(text.size());
  // Lower-casing rarely grows UTF-8; retry once with the exact size ICU reports when the
  // first guess is short.
  std::string out(text.size() + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                         text.data(), source_length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(written), '\0');
    status = U_ZERO_ERROR;
    written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   text.data(), source_length, &status);
  }
  if (U_FAILURE(status)) return to_lower_ascii(text);
  out.resize(static_cast<size_t>(written));
  return out;
}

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

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Text is mostly ASCII: eight bytes at a time while none has its high bit set.
    if (end - p >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else
      return false;
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace qnl
