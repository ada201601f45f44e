#include "common/civil_time.h"

#include <array>
#include <charconv>
#include <limits>

namespace qnl {
namespace {

// Division rounding towards negative infinity; `d` is positive.
constexpr int64_t floor_div(int64_t n, int64_t d) {
  const int64_t q = n / d;
  return (n % d < 0) ? q - 1 : q;
}

// Remainder of floor_div, 0 to d - 1; computed without the product, which can overflow.
constexpr int64_t floor_mod(int64_t n, int64_t d) {
  const int64_t r = n % d;
  return r < 0 ? r + d : r;
}

constexpr int64_t kDaysPer400Years = 146097;
// Days from 0000-03-01 to 1970-01-01: the algorithm counts years from March so that the
// leap day falls at the end of its year.
constexpr int64_t kEpochShift = 719468;

void append_padded(std::string& out, uint64_t value, int width) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;  // 24 characters always hold a uint64
  for (auto n = end - digits.data(); n < width; ++n) out.push_back('0');
  out.append(digits.data(), end);
}

}  // namespace

bool is_leap_year(int64_t year) {
  return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

std::optional<int64_t> days_from_civil(int64_t year, unsigned month, unsigned day) {
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // The March-based year is year - 1 for January and February; taking it apart as era and
  // year of era without forming year - 1 keeps INT64_MIN from overflowing.
  int64_t era = floor_div(year, 400);
  int64_t year_in_era = floor_mod(year, 400);
  if (month <= 2) {
    if (year_in_era == 0) {
      year_in_era = 399;
      --era;
    } else {
      --year_in_era;
    }
  }
  const int64_t mp = (month + 9) % 12;  // March = 0
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = year_in_era * 365 + year_in_era / 4 - year_in_era / 100 + doy;
  // The product alone can leave int64 while the sum is back inside it, so add in 128 bits.
  __extension__ using Int128 = __int128;
  const Int128 days = Int128{era} * kDaysPer400Years + (doe - kEpochShift);
  if (days < std::numeric_limits<int64_t>::min() || days > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(days);
}

CivilDate civil_from_days(int64_t days) {
  // Split before shifting to the March-based count so that no step overflows.
  int64_t era = floor_div(days, kDaysPer400Years);
  int64_t doe = floor_mod(days, kDaysPer400Years) + kEpochShift % kDaysPer400Years;
  era += kEpochShift / kDaysPer400Years;
  if (doe >= kDaysPer400Years) {
    doe -= kDaysPer400Years;
    ++era;
  }
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::optional<std::string> format_rfc3339_utc(int64_t seconds, uint32_t nanos) {
  if (nanos >= 1'000'000'000U) return std::nullopt;
  const int64_t days = floor_div(seconds, 86400);
  const int64_t second_of_day = floor_mod(seconds, 86400);
  const CivilDate date = civil_from_days(days);
  if (date.year < kRfc3339MinYear || date.year > kRfc3339MaxYear) return std::nullopt;

  std::string out;
  out.reserve(40);
  if (date.year < 0) {
    out.push_back('-');
    append_padded(out, static_cast<uint64_t>(-date.year), 4);
  } else {
    if (date.year > 9999) out.push_back('+');
    append_padded(out, static_cast<uint64_t>(date.year), 4);
  }
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  out.push_back('T');
  append_padded(out, static_cast<uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<uint64_t>(second_of_day % 60), 2);
  if (nanos != 0) {
    out.push_back('.');
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_padded(out, nanos / 1'000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace qnl
