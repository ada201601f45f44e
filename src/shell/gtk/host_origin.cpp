#include "shell/gtk/host_origin.h"

namespace qnl::shell {

std::string host_url(std::string_view path) {
  std::string url(kHostOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

bool is_host_uri(std::string_view uri) {
  // A prefix alone would also accept "qnl://localhost.example" or "qnl://localhost:1":
  // the origin ends exactly where the path, query or fragment begins.
  if (!uri.starts_with(kHostOrigin)) return false;
  const std::string_view rest = uri.substr(kHostOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace qnl::shell
