// The host's private URL scheme: the only origin whose pages may use the bridge.
#pragma once

#include <string>
#include <string_view>

namespace qnl::shell {

// The scheme the window's pages are served on.
inline constexpr const char* kHostScheme = "qnl";

// The origin of every host page, with no trailing slash.
inline constexpr std::string_view kHostOrigin = "qnl://localhost";

// The absolute address of an application-relative `path` such as "/welcome".
std::string host_url(std::string_view path);

// True when `uri` is a page of the host's own origin (scheme, host and no port or user).
bool is_host_uri(std::string_view uri);

}  // namespace qnl::shell
