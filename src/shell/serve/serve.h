// The browser mode: the pages served as a web site over HTTP, without host commands.
#pragma once

#include <string>

namespace qnl {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
};

// Serves the pages until interrupted; returns the process exit status.
int run_serve(const ServeOptions& options);

}  // namespace qnl
