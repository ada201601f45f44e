/*
 * Builds the pieces of an event stream as strings and parses the id a reconnecting client sends
 * back. The functions share no state, and the text from each builder ends in a blank line.
 */
#include "http/sse.h"

namespace qnl::backend {

std::string sse_message(std::string_view data, std::optional<int64_t> id) {
  std::string out;
  if (id) out += "id: " + std::to_string(*id) + "\n";
  size_t start = 0;
  for (;;) {
    // Any of CR LF, CR or LF ends an SSE line, so each becomes its own data line.
    const size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out.append(
        data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    // CR LF is one line end: without this step "a\r\nb" would give an empty data line between a
    // and b.
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

std::string sse_comment(std::string_view text) { return ": " + std::string(text) + "\n\n"; }

std::string sse_retry(int milliseconds) {
  return "retry: " + std::to_string(milliseconds) + "\n\n";
}

std::optional<int64_t> parse_last_event_id(std::string_view header) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  // Eighteen digits stay below 10^18, well within int64_t, so the loop cannot overflow.
  if (header.empty() || header.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace qnl::backend
