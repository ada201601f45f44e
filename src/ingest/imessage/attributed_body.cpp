#include "ingest/imessage/attributed_body.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>

#include "common/unicode_text.h"
#include "core/backend_client.h"

namespace qnl {
namespace {

constexpr std::string_view kClassMarker = "NSString";
constexpr uint8_t kTextMarker = 0x2B;  // '+'
constexpr size_t kMarkerWindow = 12;
constexpr uint32_t kMaxLongLength = 10'000'000;

// Alphabetic, Nd, Nl or No, or White_Space: a candidate needs one such character to count
// as text rather than archive framing.
bool is_alphanumeric_or_space(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           (c >= 0x09 && c <= 0x0D);
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
    return true;
  }
  const int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// `text` must be valid UTF-8.
bool has_alphanumeric_or_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && is_alphanumeric_or_space(c)) return true;
  }
  return false;
}

bool starts_with_class_name(std::string_view text) {
  return std::any_of(archive_class_names.begin(), archive_class_names.end(),
                     [text](std::string_view name) { return text.starts_with(name); });
}

// The candidate run behind the first "+" of the window that starts at `window`, or nothing.
std::optional<std::string_view> candidate_after(std::span<const uint8_t> blob, size_t window) {
  const size_t size = blob.size();
  const size_t window_end = std::min(size, window + kMarkerWindow);
  size_t q = window;
  while (q < window_end && blob[q] != kTextMarker) ++q;
  if (q >= window_end || q + 1 >= size) return std::nullopt;

  const uint8_t b = blob[q + 1];
  size_t n = 0;
  size_t start = 0;
  if (b >= 0x01 && b <= 0x7F) {
    n = b;
    start = q + 2;
  } else if (b == 0x81) {
    if (q + 4 > size) return std::nullopt;
    n = blob[q + 2] | (size_t{blob[q + 3]} << 8);
    start = q + 4;
  } else if (b == 0x82) {
    if (q + 6 > size) return std::nullopt;
    const uint32_t n32 = uint32_t{blob[q + 2]} | (uint32_t{blob[q + 3]} << 8) |
                         (uint32_t{blob[q + 4]} << 16) | (uint32_t{blob[q + 5]} << 24);
    if (n32 >= kMaxLongLength) return std::nullopt;
    n = n32;
    start = q + 6;
  } else {
    return std::nullopt;
  }
  // start <= size holds here, so size - start cannot wrap.
  if (n == 0 || n > size - start) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(blob.data() + start), n);
}

}  // namespace

std::string decode_attributed_body(std::span<const uint8_t> blob) {
  const size_t size = blob.size();
  const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), size);
  size_t search = 0;
  while (size - search >= kClassMarker.size()) {
    const size_t p = bytes.find(kClassMarker, search);
    if (p == std::string_view::npos) break;
    const auto candidate = candidate_after(blob, p + kClassMarker.size());
    if (candidate && is_valid_utf8(*candidate) && has_alphanumeric_or_space(*candidate) &&
        !starts_with_class_name(*candidate)) {
      return std::string(*candidate);
    }
    // One past the end of this marker: a marker starting right at its end is skipped.
    search = p + kClassMarker.size() + 1;
    if (search > size) break;
  }
  return {};
}

}  // namespace qnl
