// Wall-clock times of the machine's time zone as RFC 3339 timestamps with their offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qnl {

// A wall-clock date and time with no zone; month 1-12, day 1-31, hour 0-23.
struct LocalDateTime {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// `time` read in the machine's zone (TZ, else the system's zone file, by libc's rules) as
// "YYYY-MM-DDTHH:MM:SS+HH:MM" with the zone's offset at that time. A time inside a forward
// daylight-saving jump is moved past it, as libc moves it. nullopt for an impossible date or
// time, or a year outside 1900-9999.
std::optional<std::string> local_time_to_rfc3339(const LocalDateTime& time);

// The name of the machine's zone for item metadata: TZ without a leading ':' (a zone file
// path shortened to the part after "zoneinfo/"), else the zone that /etc/localtime links
// to, else "UTC", which libc uses when neither says.
std::string machine_time_zone_name();

}  // namespace qnl
