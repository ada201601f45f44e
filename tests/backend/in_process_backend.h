// The backend's server run inside the test on a free loopback port, for route tests that need
// no process of their own (no signals, kills, restarts or exit codes).
#pragma once

#include <signal.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/backend_server.h"

namespace qnl::testing {

class InProcessBackend {
 public:
  // Changes to the default options before the server starts.
  using Configure = std::function<void(backend::ServiceOptions&)>;

  // Serves `data_dir` on a free loopback port with the default options, changed by `configure`.
  explicit InProcessBackend(const std::filesystem::path& data_dir,
                            const Configure& configure = {}) {
    backend::ServiceOptions options;
    if (configure) configure(options);
    // A refused request may close the socket while the client still writes its body.
    signal(SIGPIPE, SIG_IGN);
    options.host = "127.0.0.1";
    options.port = 0;
    options.data_dir = data_dir;
    auto server = backend::BackendServer::create(std::move(options));
    if (!server) throw std::runtime_error("backend did not start: " + server.error().message);
    server_ = std::move(server).value();
    auto port = server_->bind();
    if (!port) throw std::runtime_error("backend did not bind: " + port.error().message);
    port_ = *port;
    thread_ = std::thread([this] { server_->serve(); });
    // stop() before the listener runs would leave serve() waiting for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->serving() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~InProcessBackend() {
    server_->stop();
    thread_.join();
  }
  InProcessBackend(const InProcessBackend&) = delete;
  InProcessBackend& operator=(const InProcessBackend&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A client with the host's defaults for this backend.
  httplib::Client client() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30);
    return cli;
  }

 private:
  std::unique_ptr<backend::BackendServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// A pause before each run stage, to catch a run in progress.
inline InProcessBackend::Configure with_stage_delay(std::chrono::milliseconds delay) {
  return [delay](backend::ServiceOptions& options) { options.stage_delay = delay; };
}

// A smaller bound on request bodies.
inline InProcessBackend::Configure with_max_body_bytes(size_t bytes) {
  return [bytes](backend::ServiceOptions& options) { options.max_body_bytes = bytes; };
}

// One more page origin allowed beside the defaults.
inline InProcessBackend::Configure with_origin(const std::string& origin) {
  return [origin](backend::ServiceOptions& options) {
    options.access.allowed_origins.push_back(origin);
  };
}

}  // namespace qnl::testing
