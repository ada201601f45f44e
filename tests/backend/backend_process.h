// Starts the real qnl-backend executable on a free loopback port with a given data directory,
// for tests that drive it over HTTP.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qnl::testing {

class BackendProcess {
 public:
  BackendProcess(const std::filesystem::path& data_dir, std::vector<std::string> extra_args = {}) {
    // A refused request may close the socket while the client still writes its body.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = {QNL_BACKEND_BINARY, "--port", "0", "--data-dir", data_dir.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The backend must not outlive a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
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
      stop(SIGKILL);
      throw std::runtime_error("qnl-backend did not start: " + line);
    }
    port_ = std::stoi(line.substr(at + marker.size()));
  }

  ~BackendProcess() { stop(SIGTERM); }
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
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qnl::testing
