// RFC 3339 date-times: the service clock as text and parsing of the items' timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qnl::backend {

// Milliseconds since the Unix epoch, now.
int64_t now_ms();

// `ms` since the Unix epoch as RFC 3339 UTC text, e.g. "2024-03-01T09:30:00.250+00:00".
std::string format_time_ms(int64_t ms);

// The current time as RFC 3339 UTC text.
std::string now_rfc3339();

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" (a space or lower-case t/z also accepted)
// into milliseconds since the epoch, UTC; the year may also be a sign and 4 to 12 digits
// ("+10000", "-001200") as the host writes years outside 0000-9999. nullopt when the text is
// not such a date-time, names an impossible date, or lies beyond int64 milliseconds.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace qnl::backend
