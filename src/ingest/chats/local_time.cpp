/*
 * Converts wall-clock fields to a timestamp through libc's mktime, and finds the zone's name from
 * the environment or the /etc/localtime link.
 */
#include "ingest/chats/local_time.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/civil_time.h"

namespace qnl {
namespace {

std::string after_zoneinfo(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  const size_t at = path.rfind(kMarker);
  // A plain name such as "Europe/Berlin" has no marker and is returned whole.
  if (at == std::string_view::npos) return std::string(path);
  return std::string(path.substr(at + kMarker.size()));
}

}  // namespace

std::optional<std::string> local_time_to_rfc3339(const LocalDateTime& time) {
  // Checked up front because mktime would not reject an impossible date: it would roll 31 February
  // over into March.
  if (time.year < 1900 || time.year > 9999 || time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > days_in_month(time.year, time.month) || time.hour > 23 || time.minute > 59 ||
      time.second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(time.year - 1900);
  tm.tm_mon = static_cast<int>(time.month) - 1;
  tm.tm_mday = static_cast<int>(time.day);
  tm.tm_hour = static_cast<int>(time.hour);
  tm.tm_min = static_cast<int>(time.minute);
  tm.tm_sec = static_cast<int>(time.second);
  tm.tm_isdst = -1;  // the zone's rules decide
  if (std::mktime(&tm) == static_cast<std::time_t>(-1) && tm.tm_year < 70) return std::nullopt;
  // mktime has filled in tm_gmtoff and normalised tm in place, so the text is built from tm and
  // not from `time`; the two differ inside a daylight-saving jump.
  const long offset = tm.tm_gmtoff;
  // The sign is printed separately, as whole hours can lose it: -1800 seconds gives 30 minutes,
  // written "-00:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::array<char, 48> text{};
  const int written =
      std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  if (written <= 0 || static_cast<size_t>(written) >= text.size()) return std::nullopt;
  return std::string(text.data(), static_cast<size_t>(written));
}

std::string machine_time_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (!name.empty()) return after_zoneinfo(name);
  }
  std::array<char, 512> target{};
  // readlink adds no terminator, so the returned length bounds the name; a failure (-1) falls
  // through to "UTC".
  const ssize_t length = readlink("/etc/localtime", target.data(), target.size() - 1);
  if (length > 0)
    return after_zoneinfo(std::string_view(target.data(), static_cast<size_t>(length)));
  return "UTC";
}

}  // namespace qnl
