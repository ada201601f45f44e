// Starts the real qnl-backend executable (QNL_BACKEND_BINARY) on a free loopback port with a
// given data directory, for tests and benchmarks that drive it over HTTP. Free of GTest.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

#ifndef QNL_BACKEND_BINARY
#error "QNL_BACKEND_BINARY must name the qnl-backend executable"
#endif

namespace qnl::testing {

class BackendProcess {
 public:
  // Runs `qnl-backend --port 0 --data-dir DATA_DIR [EXTRA...]`; throws std::runtime_error
  // when it names no port, so a test can expect a refusal to start.
  explicit BackendProcess(const std::filesystem::path& data_dir,
                          std::vector<std::string> extra_args = {})
      : BackendProcess(started(start(data_dir, std::move(extra_args)))) {}

  // As the constructor, with the refusal as an error value quoting what the service printed.
  static Result<BackendProcess> start(const std::filesystem::path& data_dir,
                                      std::vector<std::string> extra_args = {}) {
    return launch(data_dir, {.binary = QNL_BACKEND_BINARY, .extra_args = std::move(extra_args)});
  }

  // What `launch` starts beyond the data directory.
  struct Launch {
    std::string binary;                   // the qnl-backend executable
    std::vector<std::string> extra_args;  // after --port and --data-dir
    size_t as_limit_mib = 0;              // an address-space bound for the service; 0: none
  };

  // As start, for another build of the service or under an address-space bound.
  static Result<BackendProcess> launch(const std::filesystem::path& data_dir, Launch how) {
    // A refused request may close the socket while the client still writes its body.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = {how.binary, "--port", "0", "--data-dir", data_dir.string()};
    args.insert(args.end(), how.extra_args.begin(), how.extra_args.end());
    int out[2];
    if (pipe(out) != 0) return Error::internal("pipe");
    BackendProcess backend;
    backend.pid_ = fork();
    if (backend.pid_ < 0) return Error::internal("fork");
    if (backend.pid_ == 0) {
      // The backend must not outlive a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (how.as_limit_mib > 0) {
        const rlimit limit{how.as_limit_mib << 20, how.as_limit_mib << 20};
        setrlimit(RLIMIT_AS, &limit);
      }
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // The first line names the port: "qnl-backend listening on http://127.0.0.1:PORT (...)".
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    const std::string marker = "http://127.0.0.1:";
    const size_t at = line.find(marker);
    if (at == std::string::npos) {
      backend.stop(SIGKILL);
      return Error::internal("qnl-backend did not start: " + line);
    }
    backend.port_ = std::stoi(line.substr(at + marker.size()));
    return backend;
  }

  ~BackendProcess() { stop(SIGTERM); }
  BackendProcess(BackendProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}
  BackendProcess& operator=(BackendProcess&&) = delete;
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A client with the host's defaults for this backend.
  httplib::Client client() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30);
    return cli;
  }

  // Sends `sig` and waits for the process; returns its wait status (or -1 when already gone).
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  BackendProcess() = default;

  static BackendProcess started(Result<BackendProcess> result) {
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(result).value();
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qnl::testing
