/*
 * Converts the value of a mail Date header to an RFC 3339 timestamp that keeps the written clock
 * time and offset. A Cursor moves forward through the text while parse_mail_date asks it for
 * tokens in a fixed order, checks each and gathers them in a MailDateTime, which
 * mail_date_to_rfc3339 then formats. The first token that does not fit ends the parse without a
 * result; there is no backtracking. Letters and digits are tested by ASCII range, so the process
 * locale has no effect.
 */
#include "ingest/mail/mail_date.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "common/civil_time.h"

namespace qnl {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `word` is folded, so `lower_name` must already be in lower case.
bool same_ascii_letters(std::string_view word, std::string_view lower_name) {
  if (word.size() != lower_name.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(word[i]) != lower_name[i]) return false;
  }
  return true;
}

// A forward reader over the value; every read leaves the cursor after what it consumed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Returns '\0' at the end so callers can compare without a bounds test. A NUL byte in the text
  // looks the same, so the end itself is tested with at_end().
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Skips white space (folding included) and nested comments; false on an unclosed comment.
  bool skip_cfws() {
    // Finding nothing to skip also succeeds, so separators are optional wherever the tokens differ
    // in kind: "15Jan2024" reads as day, month and year.
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        if (!skip_comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // A run of ASCII letters, possibly empty.
  std::string_view letters() {
    const size_t start = pos_;
    while (!at_end() && is_ascii_alpha(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // A run of min_digits to max_digits ASCII digits whose value is at most `max`; the count
  // of digits read goes to `digits` when given.
  std::optional<int64_t> number(size_t min_digits, size_t max_digits, int64_t max,
                                size_t* digits = nullptr) {
    // The whole digit run is consumed and then judged by length, so "011" is no two-digit number
    // rather than "01" followed by "1". Testing `max` after each digit keeps long runs from
    // overflowing. After a failure the cursor may stand inside the run, so the caller must give up
    // the parse.
    const size_t start = pos_;
    int64_t value = 0;
    while (!at_end() && is_ascii_digit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      if (value > max) return std::nullopt;
      ++pos_;
    }
    const size_t count = pos_ - start;
    if (count < min_digits || count > max_digits) return std::nullopt;
    if (digits) *digits = count;
    return value;
  }

 private:
  // Entered with the cursor on "(", which raises the depth to 1. For "(a (b) c)" the depth runs 1,
  // 2, 1, 0 and the last parenthesis ends the comment. A backslash hides the next character, so
  // "\)" closes nothing.
  bool skip_comment() {
    int depth = 0;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};
// The order matters: month_number returns the position plus one.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

struct NamedZone {
  std::string_view name;
  int minutes;
};
// Minutes are positive east of UTC, so EST is -300.
constexpr std::array<NamedZone, 11> kNamedZones = {{{"ut", 0},
                                                    {"utc", 0},
                                                    {"gmt", 0},
                                                    {"est", -5 * 60},
                                                    {"edt", -4 * 60},
                                                    {"cst", -6 * 60},
                                                    {"cdt", -5 * 60},
                                                    {"mst", -7 * 60},
                                                    {"mdt", -6 * 60},
                                                    {"pst", -8 * 60},
                                                    {"pdt", -7 * 60}}};

std::optional<unsigned> month_number(std::string_view word) {
  for (size_t i = 0; i < kMonthNames.size(); ++i) {
    if (same_ascii_letters(word, kMonthNames[i])) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

bool is_day_name(std::string_view word) {
  for (std::string_view name : kDayNames) {
    if (same_ascii_letters(word, name)) return true;
  }
  return false;
}

// Offset in minutes east of UTC for a zone name.
std::optional<int> named_zone_minutes(std::string_view word) {
  for (const NamedZone& zone : kNamedZones) {
    if (same_ascii_letters(word, zone.name)) return zone.minutes;
  }
  // Military letters were defined with inverted signs; the RFC says to read them as -0000.
  if (word.size() == 1 && ascii_lower(word[0]) != 'j') return 0;
  // Reached for "J", unknown names and an empty word, so a date without a zone is rejected.
  return std::nullopt;
}

// Clock fields are local to offset_minutes, not UTC.
struct MailDateTime {
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  int offset_minutes = 0;
};

std::optional<MailDateTime> parse_mail_date(std::string_view value) {
  Cursor in(value);
  MailDateTime t;
  if (!in.skip_cfws()) return std::nullopt;

  // A leading letter commits to a day name: it must be a three-letter one, followed by a comma.
  // "Monday," fails.
  if (is_ascii_alpha(in.peek())) {
    if (!is_day_name(in.letters())) return std::nullopt;
    if (!in.skip_cfws() || !in.take(',') || !in.skip_cfws()) return std::nullopt;
  }

  // Only a rough bound, which lets 0 and 31 February through; the exact test has to wait until
  // month and year are known.
  const auto day = in.number(1, 2, 31);
  if (!day || !in.skip_cfws()) return std::nullopt;
  const auto month = month_number(in.letters());
  if (!month || !in.skip_cfws()) return std::nullopt;
  // Leading zeros may lengthen a year; its value stays within what RFC 3339 text can carry.
  size_t year_digits = 0;
  auto year = in.number(2, 32, kRfc3339MaxYear, &year_digits);
  if (!year || !in.skip_cfws()) return std::nullopt;
  // Obsolete short years: 00-49 are 2000-2049, 50-99 are 1950-1999, three digits add 1900.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  // The digit count decides, not the value: "124" becomes 2024, while "0024" stays year 24.
  if (year_digits == 3) *year += 1900;

  const auto hour = in.number(1, 2, 23);
  if (!hour || !in.skip_cfws() || !in.take(':') || !in.skip_cfws()) return std::nullopt;
  const auto minute = in.number(2, 2, 59);
  if (!minute || !in.skip_cfws()) return std::nullopt;
  // Stays 0 when the seconds are left out.
  std::optional<int64_t> second = 0;
  if (in.take(':')) {
    // 60 is a leap second, which RFC 3339 text can carry as well.
    if (!in.skip_cfws() || !(second = in.number(2, 2, 60)) || !in.skip_cfws()) return std::nullopt;
  }

  if (in.peek() == '+' || in.peek() == '-') {
    const int sign = in.peek() == '-' ? -1 : 1;
    in.take(in.peek());
    const auto digits = in.number(4, 4, 2359);
    // The four digits are read as one number, hours times 100 plus minutes. "+0530" gives 530,
    // then 5 * 60 + 30 = 330; "+0175" is refused because 75 is no minute count.
    if (!digits || *digits % 100 > 59) return std::nullopt;
    t.offset_minutes = sign * static_cast<int>(*digits / 100 * 60 + *digits % 100);
  } else {
    const auto zone = named_zone_minutes(in.letters());
    if (!zone) return std::nullopt;
    t.offset_minutes = *zone;
  }
  // A trailing comment such as "(CET)" is skipped; anything else left over rejects the whole
  // value.
  if (!in.skip_cfws() || !in.at_end()) return std::nullopt;

  t.year = *year;
  t.month = *month;
  t.day = static_cast<unsigned>(*day);
  t.hour = static_cast<unsigned>(*hour);
  t.minute = static_cast<unsigned>(*minute);
  t.second = static_cast<unsigned>(*second);
  if (t.day == 0 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> mail_date_to_rfc3339(std::string_view value) {
  const auto t = parse_mail_date(value);
  if (!t) return std::nullopt;
  // The sign is printed apart from the digits. Dividing -330 directly would give -5 and -30,
  // whereas 330 gives 5 and 30 for "-05:30". A zero offset prints as "+00:00" even when written
  // "-0000".
  const int offset = t->offset_minutes < 0 ? -t->offset_minutes : t->offset_minutes;
  // Even a 19-digit year with its "+" would need only 41 characters, so the output is not cut
  // short and `written` is its true length.
  char buffer[64];
  const int written = std::snprintf(
      buffer, sizeof buffer, "%s%04lld-%02u-%02uT%02u:%02u:%02u%c%02d:%02d",
      t->year > 9999 ? "+" : "", static_cast<long long>(t->year), t->month, t->day, t->hour,
      t->minute, t->second, t->offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return std::string(buffer, static_cast<size_t>(written));
}

}  // namespace qnl
