// The text form of server-sent events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qnl::backend {

// One message: "id: {id}\n" (when given), one "data: " line per line of `data`, then a blank line.
std::string sse_message(std::string_view data, std::optional<int64_t> id = std::nullopt);

// A comment line that keeps idle connections open: ": keep-alive\n\n".
std::string sse_comment(std::string_view text);

// The "retry:" field telling clients how long to wait before reconnecting.
std::string sse_retry(int milliseconds);

// The sequence number a Last-Event-ID header names: a decimal number from 0 up; nullopt for
// anything else (the stream then starts from the beginning).
std::optional<int64_t> parse_last_event_id(std::string_view header);

}  // namespace qnl::backend
