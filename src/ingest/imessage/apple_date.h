// Message dates: seconds or nanoseconds since 2001-01-01T00:00:00 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qnl {

// RFC 3339 UTC text ("2023-03-08T20:26:40.123+00:00") of a message date. Values up to
// 10^12 count seconds, larger ones nanoseconds. Nothing for 0 and for instants too far
// from the present to write (see format_rfc3339_utc).
std::optional<std::string> apple_date_to_rfc3339(int64_t date);

}  // namespace qnl
