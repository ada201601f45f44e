/*
 * Runs the page server in the foreground until a signal ends it. run_serve blocks the stop
 * signals, binds the port, starts a thread that waits for SIGINT or SIGTERM, prints the address
 * and then listens on the calling thread. The signal mask has to be set before other threads
 * start, because they inherit it.
 */
#include "shell/serve/serve.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "assets/asset_server.h"
#include "shell/serve/asset_http.h"

namespace qnl {
namespace {

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// An IPv6 host needs brackets to keep its colons apart from the port: "::1" is shown as "[::1]".
std::string url_for(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(port) + "/";
}

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts, so that one
// waiting thread receives them and can stop the server outside signal context.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const sigset_t& set() const { return set_; }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

}  // namespace

int run_serve(const ServeOptions& options) {
  StopSignals signals;
  httplib::Server server;
  install_asset_routes(server, embedded_assets());

  int port = options.port;
  // Port 0 lets the system pick, and `port` then holds the number it chose. A failed bind leaves a
  // value below 1.
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "qnl-desktop: cannot listen on %s port %d\n", options.host.c_str(),
                 options.port);
    return 1;
  }

  std::thread stopper([&server, &signals] {
    int received = 0;
    sigwait(&signals.set(), &received);
    server.stop();
  });
  if (!is_loopback(options.host)) {
    std::fprintf(stderr,
                 "qnl-desktop: listening on %s: the pages are reachable from other machines\n",
                 options.host.c_str());
  }
  std::printf("qnl-desktop: serving the pages at %s (Ctrl-C stops)\n",
              url_for(options.host, port).c_str());
  // listen_after_bind blocks, so a buffered line would stay unseen when stdout is a pipe.
  std::fflush(stdout);

  const bool clean = server.listen_after_bind();
  if (!clean || server.is_running()) {
    // The server ended on its own; wake the waiting thread.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  // The thread uses `server` and `signals` by reference, so it must end before they go out of
  // scope.
  stopper.join();
  return clean ? 0 : 1;
}

}  // namespace qnl
