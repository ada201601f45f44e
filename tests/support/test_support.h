// Test helpers: an in-process HTTP server that records requests, temporary directories
// and scoped environment variables.
#pragma once

#include <httplib.h>
#include <chrono>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qnl::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, still percent-encoded
  std::string body;
  httplib::Headers headers;
};

// An HTTP server on 127.0.0.1 with an ephemeral port. Every request is recorded, then
// answered by the handler (default: 200 with an empty JSON object). Stops on destruction.
class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit RecordingServer(Handler handler = nullptr);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<RecordedRequest> requests() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// A loopback port whose connections complete and are then never read nor answered: a server
// that accepts and goes silent. Closed on destruction.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const;  // "http://127.0.0.1:PORT"
  // Whether a client has connected (its connection waits in the backlog) within `timeout`.
  bool wait_for_connection(std::chrono::milliseconds timeout) const;

 private:
  int listener_ = -1;
  int port_ = 0;
};

// A fresh directory under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope; restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// What a finished shell command printed on stdout and how it ended.
struct CommandRun {
  int status;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// Runs `command` through the shell, stderr discarded, and waits for it.
CommandRun run_command(const std::string& command);

// Writes `bytes` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qnl::testing
