/*
 * Decides from text alone whether a Host header, an Origin header, a user id or a run id is
 * acceptable. is_allowed_host strips the port and passes the name to is_loopback_address, then
 * tries the policy's extra hosts; the other checks stand alone. Nothing is resolved or looked up,
 * and whatever does not match is refused.
 */
#include "http/access_policy.h"

#include "common/unicode_text.h"

namespace qnl::backend {
namespace {

// Checks form only, one to five ASCII digits, so a header ending in a bare colon is refused.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ipv4_loopback(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('.', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto part = text.substr(pos, end - pos);
    // Three digits at most keep value below 1000. The empty test refuses "127.0.0.1." with its
    // trailing dot.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    pos = end + 1;
  }
  // Short forms such as 127.1 are refused; four parts are required.
  return parts == 4;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  if (equals_ignoring_ascii_case(address, "localhost")) return true;
  if (address == "::1" || address == "[::1]") return true;
  return is_ipv4_loopback(address);
}

bool is_allowed_host(std::string_view host_header, const AccessPolicy& policy) {
  std::string_view host = host_header;
  if (host.empty()) return false;
  // Brackets are handled first, because the colons of an IPv6 address would be taken for the port
  // separator. "[::1]:8080" leaves "[::1]", brackets included.
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // An unbracketed "::1" is cut at its last colon, leaving ":", which is no loopback name.
    if (!is_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (is_loopback_address(host)) return true;
  // The port is gone by now, so an extra host listed with a port does not match.
  for (const auto& extra : policy.extra_hosts) {
    if (equals_ignoring_ascii_case(host, extra)) return true;
  }
  return false;
}

bool is_allowed_origin(std::string_view origin, const AccessPolicy& policy) {
  if (origin.empty() || origin == "null") return false;
  for (const auto& allowed : policy.allowed_origins) {
    // The whole text is compared, so scheme and port must be written as in the list.
    if (equals_ignoring_ascii_case(origin, allowed)) return true;
  }
  return false;
}

bool is_valid_user_id(std::string_view id) {
  // Refusing a leading dot also rules out "." and "..".
  if (id.empty() || id.size() > kMaxUserIdBytes || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '@' || c == '+' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_job_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qnl::backend
