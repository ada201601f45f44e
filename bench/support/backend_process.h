// Starts a qnl-backend for a benchmark on a free loopback port and reads the port it names.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qnl::bench {

struct BackendProcess {
  pid_t pid = -1;
  int port = 0;  // 0 when the service named no port (it did not start)
};

// Runs `binary --port 0 --data-dir DATA_DIR [EXTRA...]`; its first stdout line names the address.
inline BackendProcess start_backend(const char* binary, const std::filesystem::path& data_dir,
                                    const std::vector<std::string>& extra = {}) {
  int out[2];
  if (pipe(out) != 0) return {};
  BackendProcess backend;
  backend.pid = fork();
  if (backend.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<std::string> args = {binary, "--port", "0", "--data-dir", data_dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  const std::string marker = "http://127.0.0.1:";
  if (const size_t at = line.find(marker); at != std::string::npos) {
    backend.port = std::stoi(line.substr(at + marker.size()));
  }
  return backend;
}

}  // namespace qnl::bench
