// Proleptic Gregorian calendar arithmetic over the whole int64 day range, and RFC 3339
// timestamps in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qnl {

// A calendar date; month 1-12, day 1-31. Year 0 is 1 BC, year -1 is 2 BC.
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// True for Gregorian leap years (divisible by 4, except centuries not divisible by 400).
bool is_leap_year(int64_t year);

// Number of days in `month` (1-12) of `year`; 0 for a month outside 1-12.
unsigned days_in_month(int64_t year, unsigned month);

// Days since 1970-01-01 of the given date; nullopt when the date is invalid (month or day
// out of range) or the count does not fit in int64.
std::optional<int64_t> days_from_civil(int64_t year, unsigned month, unsigned day);

// The date `days` days after 1970-01-01 (before it when negative); total over int64.
CivilDate civil_from_days(int64_t days);

// Years that format_rfc3339_utc writes; instants outside them have no timestamp.
inline constexpr int64_t kRfc3339MinYear = -262144;
inline constexpr int64_t kRfc3339MaxYear = 262143;

// `seconds` since the Unix epoch plus `nanos` (below 1e9) as "YYYY-MM-DDTHH:MM:SS+00:00".
// A non-zero fraction follows the seconds with 3 digits when it is whole milliseconds, else 6
// when whole microseconds, else 9. Years outside 0-9999 carry a sign and at least four digits
// ("+33689", "-0001"). nullopt when `nanos` is 1e9 or more or the year lies outside
// kRfc3339MinYear..kRfc3339MaxYear.
std::optional<std::string> format_rfc3339_utc(int64_t seconds, uint32_t nanos);

}  // namespace qnl
