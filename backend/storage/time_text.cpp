/*
 * Converts between milliseconds since the Unix epoch and RFC 3339 text. Output goes from the
 * system clock through a split into whole seconds and a fraction to the shared civil-time
 * formatter. Parsing works from left to right: the year first, since its length varies, then the
 * fixed-width date and time, then the optional fraction and the required offset. The parts become
 * one UTC count only at the end, under overflow checks. No state is kept between calls.
 */
#include "storage/time_text.h"

#include <chrono>

#include "common/civil_time.h"

namespace qnl::backend {
namespace {

// Longest signed year read; the host writes at most six digits.
constexpr size_t kMaxYearDigits = 12;

// Leaves out untouched on failure. Callers pass two digits or a year of at most twelve, so value
// cannot overflow.
bool read_digits(std::string_view text, size_t pos, size_t count, int64_t& out) {
  if (pos + count > text.size()) return false;
  int64_t value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string format_time_ms(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms.
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  auto text = format_rfc3339_utc(seconds, static_cast<uint32_t>(rest) * 1000000u);
  return text ? *text : std::string("1970-01-01T00:00:00+00:00");
}

std::string now_rfc3339() { return format_time_ms(now_ms()); }

std::optional<int64_t> parse_rfc3339_ms(std::string_view text) {
  // Years outside 0000-9999 carry a sign and four or more digits ("+10000", "-0001",
  // "-001200"); plain years have exactly four.
  size_t year_start = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    year_start = 1;
  }
  size_t year_end = year_start;
  while (year_end < text.size() && text[year_end] >= '0' && text[year_end] <= '9') ++year_end;
  const size_t year_digits = year_end - year_start;
  // "2024" and "+10000" pass; "20245" without a sign and "+999" do not.
  if (year_start == 0 ? year_digits != 4 : (year_digits < 4 || year_digits > kMaxYearDigits))
    return std::nullopt;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, year_start, year_digits, year)) return std::nullopt;
  if (negative) year = -year;
  // The rest has the fixed layout of a four-digit year's text from here on.
  text.remove_prefix(year_end - 4);
  // For "+10000-01-02" year_end is 6, so two characters were dropped and the first dash is again
  // at index 4. The length check makes every fixed index up to 18 readable.
  if (text.size() < 19 || text[4] != '-' || !read_digits(text, 5, 2, month) || text[7] != '-' ||
      !read_digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  const char separator = text[10];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  if (!read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) ||
      text[16] != ':' || !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // A leap second reads as the last second of its minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The scale runs 100, 10, 1, then 0, so digits after the third are accepted but add nothing:
    // ".1239" gives 123.
    int64_t scale = 100;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int64_t offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int64_t off_h = 0, off_m = 0;
    if (!read_digits(text, pos + 1, 2, off_h) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, off_m) || off_h > 23 || off_m > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC for a positive offset, so it is subtracted below: 12:00+02:00
    // gives 720 - 120 = 600 minutes, or 10:00 UTC.
    offset_minutes = (off_h * 60 + off_m) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole string invalid.
  if (pos != text.size()) return std::nullopt;
  const auto days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (!days) return std::nullopt;
  // Years far enough out overflow int64 milliseconds; such a text is unreadable.
  int64_t ms = 0;
  if (__builtin_mul_overflow(*days, int64_t{86'400'000}, &ms) ||
      __builtin_add_overflow(
          ms, ((hour * 60 + minute - offset_minutes) * 60 + second) * 1000 + millis, &ms)) {
    return std::nullopt;
  }
  return ms;
}

}  // namespace qnl::backend
