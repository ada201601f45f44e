// Wall-clock times read in the machine's zone.
#include "ingest/chats/local_time.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace qnl {
namespace {

// A rule string rather than a zone name, so that the test needs no zone files.
constexpr const char* kLondon = "GMT0BST,M3.5.0/1,M10.5.0";

// Under this rule string, summer time starts on the last Sunday of March at 01:00. In 2023 that is
// 26 March, so 01:30 does not exist that day and comes out as 02:30+01:00. Fields that name no
// real time, such as 29 February 2023, give no value.
TEST(LocalTime, InTheMachinesZone) {
  testing::ScopedEnv tz("TZ", kLondon);
  struct Case {
    const char* name;
    LocalDateTime time;
    std::optional<std::string> rfc3339;
  } cases[] = {
      {"winter", {2022, 12, 31, 22, 15, 3}, "2022-12-31T22:15:03+00:00"},
      {"summer", {2023, 7, 1, 9, 5, 0}, "2023-07-01T09:05:00+01:00"},
      {"inside the spring jump, moved past it",
       {2023, 3, 26, 1, 30, 0},
       "2023-03-26T02:30:00+01:00"},
      {"leap day", {2024, 2, 29, 12, 0, 0}, "2024-02-29T12:00:00+00:00"},
      {"no such day", {2023, 2, 29, 12, 0, 0}, std::nullopt},
      {"hour 24", {2023, 1, 1, 24, 0, 0}, std::nullopt},
      {"year 10000", {10000, 1, 1, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_time_to_rfc3339(c.time), c.rfc3339) << c.name;
  EXPECT_EQ(machine_time_zone_name(), kLondon);
}

// A path after a colon is cut down to the name below zoneinfo, while a bare name comes back
// unchanged. In UTC the offset is written as +00:00, not as Z.
TEST(LocalTime, ZoneNames) {
  {
    testing::ScopedEnv tz("TZ", ":/usr/share/zoneinfo/Europe/Paris");
    EXPECT_EQ(machine_time_zone_name(), "Europe/Paris");
  }
  {
    testing::ScopedEnv tz("TZ", "America/New_York");
    EXPECT_EQ(machine_time_zone_name(), "America/New_York");
  }
  testing::ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(local_time_to_rfc3339({2023, 7, 1, 9, 5, 0}), "2023-07-01T09:05:00+00:00");
}

}  // namespace
}  // namespace qnl
