#include "ingest/imessage/apple_date.h"

#include "common/civil_time.h"

namespace qnl {
namespace {

constexpr int64_t kEpoch2001 = 978307200;  // 2001-01-01T00:00:00Z in Unix seconds
// Older databases store seconds, newer ones nanoseconds; 10^12 seconds is 33,000 years
// away, so the two never overlap in practice.
constexpr int64_t kSecondsLimit = 1'000'000'000'000;

}  // namespace

std::optional<std::string> apple_date_to_rfc3339(int64_t date) {
  if (date == 0) return std::nullopt;
  if (date <= kSecondsLimit) {
    // date >= INT64_MIN, so adding the positive epoch offset cannot overflow.
    return format_rfc3339_utc(date + kEpoch2001, 0);
  }
  return format_rfc3339_utc(date / 1'000'000'000 + kEpoch2001,
                            static_cast<uint32_t>(date % 1'000'000'000));
}

}  // namespace qnl
