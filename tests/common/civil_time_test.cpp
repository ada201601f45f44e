/*
 * Tests the conversion between day numbers counted from 1970-01-01 and calendar dates, and the RFC
 * 3339 formatting of seconds and nanoseconds in UTC. Fixed dates anchor the numbering, a
 * day-by-day walk checks each step, and samples across the int64 range check that the two
 * conversions undo each other. Dates or times that cannot be represented must give nullopt rather
 * than a wrapped value.
 */
#include "common/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qnl {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(CivilTime, KnownDates) {
  struct Case {
    int64_t days;
    CivilDate date;
  } cases[] = {
      {0, {1970, 1, 1}},        {-1, {1969, 12, 31}},      {59, {1970, 3, 1}},
      {11016, {2000, 2, 29}},   {11017, {2000, 3, 1}},     {11322, {2000, 12, 31}},
      {11323, {2001, 1, 1}},    {-719468, {0, 3, 1}},      {-719469, {0, 2, 29}},
      {-719529, {-1, 12, 31}},  {-719528, {0, 1, 1}},      {2932896, {9999, 12, 31}},
      {2932897, {10000, 1, 1}}, {-141427, {1582, 10, 15}}, {47482, {2100, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
    // days_from_civil returns an optional. Comparing it with a plain number also fails when it is
    // empty, so no separate has_value check is needed.
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
  }
}

TEST(CivilTime, ConsecutiveDaysFollowTheCalendar) {
  // Walks eight centuries either side of year 0 and checks each step against the month
  // lengths, which catches off-by-one errors at era, century and leap boundaries.
  CivilDate expected = civil_from_days(-1'000'000);
  for (int64_t days = -1'000'000; days <= 1'000'000; ++days) {
    const CivilDate got = civil_from_days(days);
    ASSERT_EQ(got, expected) << days;
    ASSERT_EQ(days_from_civil(got.year, got.month, got.day), days) << days;
    // Carries by hand: the day after 2000-12-31 first becomes day 32, then month 13, then
    // 2001-01-01.
    if (++expected.day > days_in_month(expected.year, expected.month)) {
      expected.day = 1;
      if (++expected.month > 12) {
        expected.month = 1;
        ++expected.year;
      }
    }
  }
}

TEST(CivilTime, WholeInt64RangeRoundTrips) {
  // 146097 is the number of days in a 400-year Gregorian cycle. Samples one cycle inside each
  // limit, and on an exact negative multiple, probe the cycle arithmetic where an intermediate sum
  // could overflow.
  const int64_t samples[] = {kMin,          kMin + 1, kMin + 146097, -146097 * 1000003LL,
                             kMax - 146097, kMax - 1, kMax};
  for (const int64_t days : samples) {
    const CivilDate date = civil_from_days(days);
    EXPECT_GE(date.month, 1U) << days;
    EXPECT_LE(date.month, 12U) << days;
    EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days) << days;
  }
  // A pseudo-random spread over the whole range.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto days = static_cast<int64_t>(x);
    const CivilDate date = civil_from_days(days);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days) << days;
  }
}

TEST(CivilTime, DaysFromCivilRejectsInvalidDatesAndOverflow) {
  struct Case {
    const char* name;
    int64_t year;
    unsigned month;
    unsigned day;
  } cases[] = {
      {"month 0", 2020, 0, 1},    {"month 13", 2020, 13, 1},       {"day 0", 2020, 1, 0},
      {"April 31", 2020, 4, 31},  {"Feb 29 of 1900", 1900, 2, 29}, {"Feb 30 of 2000", 2000, 2, 30},
      {"year max", kMax, 12, 31}, {"year min", kMin, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), std::nullopt) << c.name;
  }
  EXPECT_TRUE(days_from_civil(2000, 2, 29).has_value());
  // Leap years continue below zero: -4 is divisible by 4, so it has a February 29.
  EXPECT_TRUE(days_from_civil(-4, 2, 29).has_value());
}

TEST(CivilTime, FormatsRfc3339InUtc) {
  struct Case {
    const char* name;
    int64_t seconds;
    uint32_t nanos;
    std::optional<std::string> text;
  } cases[] = {
      {"epoch", 0, 0, "1970-01-01T00:00:00+00:00"},
      {"before epoch", -1, 0, "1969-12-31T23:59:59+00:00"},
      {"milliseconds", 1678307200, 123000000, "2023-03-08T20:26:40.123+00:00"},
      {"microseconds", 1678307200, 123456000, "2023-03-08T20:26:40.123456+00:00"},
      {"nanoseconds", 1678307200, 1, "2023-03-08T20:26:40.000000001+00:00"},
      {"one millisecond", 0, 1000000, "1970-01-01T00:00:00.001+00:00"},
      {"year 9999", 253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {"year 10000", 253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {"year 0", -62167219200, 0, "0000-01-01T00:00:00+00:00"},
      {"year -1", -62167219201, 0, "-0001-12-31T23:59:59+00:00"},
      {"year -10000", -377736739200, 0, "-10000-01-01T00:00:00+00:00"},
      {"largest year", 8210298412799, 999999999, "+262143-12-31T23:59:59.999999999+00:00"},
      {"past largest year", 8210298412800, 0, std::nullopt},
      {"smallest year", -8334632851200, 0, "-262144-01-01T00:00:00+00:00"},
      {"before smallest year", -8334632851201, 0, std::nullopt},
      {"int64 min", kMin, 0, std::nullopt},
      {"int64 max", kMax, 0, std::nullopt},
      {"nanos too large", 0, 1000000000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.text) << c.name;
  }
}

}  // namespace
}  // namespace qnl
