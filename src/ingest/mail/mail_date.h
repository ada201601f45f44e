// Date header values of mail messages as RFC 3339 timestamps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qnl {

// Parses an RFC 2822 date-time ("Mon, 15 Jan 2024 10:30:00 +0100") and writes it as RFC 3339
// in the message's own offset ("2024-01-15T10:30:00+01:00", "+00:00" for zero). Accepts the
// obsolete forms real mail carries: no day name, no seconds, two- and three-digit years,
// the named zones UT, UTC, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT and the one-letter
// military zones (taken as zero, as the RFC advises), comments in parentheses and folding
// white space between tokens. A day name is not checked against the
// date. nullopt when the value is not such a date or names an impossible date or time.
std::optional<std::string> mail_date_to_rfc3339(std::string_view value);

}  // namespace qnl
