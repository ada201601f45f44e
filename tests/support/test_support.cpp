/*
 * Implements the helpers that give tests a controlled surrounding: loopback servers, scratch
 * directories, environment changes, shell commands and files. The classes acquire their resource
 * in the constructor, most throwing when they cannot, and undo it in the destructor, so a test
 * that returns early still cleans up. `RecordingServer` answers on threads other than the test's,
 * so its record of requests is shared under a mutex.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace qnl::testing {

// The same closure serves the four methods below. It records a request before answering it, so a
// client that has its response can already find the request in `requests()`.
RecordingServer::RecordingServer(Handler handler) {
  auto respond = [this, handler = std::move(handler)](const httplib::Request& req,
                                                      httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // req.target keeps the path as it arrived on the wire, before decoding.
      requests_.push_back({req.method, req.target, req.body, req.headers});
    }
    // Called after the lock is released, so a handler may itself call `requests()`; handlers for
    // parallel requests may overlap.
    if (handler) {
      handler(req, res);
    } else {
      res.status = 200;
      res.set_content("{}", "application/json");
    }
  };
  server_.Get(".*", respond);
  server_.Post(".*", respond);
  server_.Put(".*", respond);
  server_.Delete(".*", respond);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("RecordingServer: cannot bind to loopback");
  // The port is bound already, so `url()` is right from here on. Waiting until the server runs
  // keeps the destructor's `stop()` from coming before the loop has started.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RecordingServer::~RecordingServer() {
  // Stopping makes `listen_after_bind` return, which lets the join finish before the members the
  // handlers use are destroyed.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string RecordingServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

SilentServer::SilentServer() {
  // Close-on-exec keeps a program started by the test from inheriting the listener and holding the
  // port open.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The kernel completes connections into the backlog; nothing ever takes them from it.
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The port was left at 0 for `bind`, so the kernel picks a free one and `getsockname` writes
    // it back into `address`.
    throw std::runtime_error("SilentServer: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
  if (listener_ >= 0) close(listener_);
}

std::string SilentServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool SilentServer::wait_for_connection(std::chrono::milliseconds timeout) const {
  // A listener polls readable while a connection waits to be accepted.
  pollfd waiting{listener_, POLLIN, 0};
  // Both a timeout (0) and an error (-1) give false. The connection is not taken, so asking again
  // still gives true.
  return poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("qnl-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // True only when this call made the directory. An existing one gives false and leads to
    // another random name, so two tests never share a directory.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("TempDir: cannot create a directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have removed, so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator advances, because advancing is what opens a subdirectory. The
    // error-code overloads keep the destructor from throwing.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The walk yields only what lies inside, so the top directory needs its own call.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into a string at once, as the `setenv` below may invalidate the pointer. An unset
  // variable leaves `previous_` empty, which differs from one set to an empty value.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

CommandRun run_command(const std::string& command) {
  const std::string line = command + " 2>/dev/null";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 4096> buffer{};
  // Reads to the end before `pclose`, so a command with much output is not stuck on a full pipe.
  // Appending by length keeps zero bytes.
  for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    out.append(buffer.data(), n);
  const int status = pclose(pipe);
  // A command ended by a signal gives -1, as does a failed `popen`; one the shell cannot find
  // gives the shell's 127.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Opening truncates, so an existing file is replaced, not extended.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write_file: cannot write " + path.string());
}

}  // namespace qnl::testing
