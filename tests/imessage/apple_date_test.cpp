/*
 * Checks apple_date_to_rfc3339 against one table of raw dates and expected texts, covering the
 * switch of units, the printed fraction and the dates that give no text.
 */
#include "ingest/imessage/apple_date.h"

#include <gtest/gtest.h>

#include <limits>

namespace qnl {
namespace {

// 1000000000000 still counts as seconds, but one more counts as nanoseconds: 1000 s and 1 ns, or
// 00:16:40.000000001. Fractions print 3, 6 or 9 digits.
TEST(AppleDate, SecondsOrNanosecondsSince2001) {
  struct Case {
    int64_t date;
    std::optional<std::string> text;
  } cases[] = {
      {0, std::nullopt},
      {1, "2001-01-01T00:00:01+00:00"},
      {-1, "2000-12-31T23:59:59+00:00"},
      {700000000, "2023-03-08T20:26:40+00:00"},
      {700000000000000000, "2023-03-08T20:26:40+00:00"},
      {700000000123000000, "2023-03-08T20:26:40.123+00:00"},
      {700000000123456000, "2023-03-08T20:26:40.123456+00:00"},
      {700000000123456789, "2023-03-08T20:26:40.123456789+00:00"},
      {1000000000000, "+33689-09-27T01:46:40+00:00"},
      {1000000000001, "2001-01-01T00:16:40.000000001+00:00"},
      {std::numeric_limits<int64_t>::max(), "2293-04-11T23:47:16.854775807+00:00"},
      {-8335611158400, "-262144-01-01T00:00:00+00:00"},
      {-8335611158401, std::nullopt},
      {std::numeric_limits<int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apple_date_to_rfc3339(c.date), c.text) << c.date;
  }
}

}  // namespace
}  // namespace qnl
