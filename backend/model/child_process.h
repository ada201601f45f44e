// A program run as a child process with pipes to its standard input and output; its standard
// error is passed on line by line (to the service's log) and its last line is kept as the
// reason of a failure.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace qnl::model {

// Receives each line the child writes to standard error, without its line break.
using StderrLine = std::function<void(std::string_view line)>;

class ChildProcess {
 public:
  // Starts argv[0] (a path, not looked up in PATH) with `argv`. Lines of its standard error go
  // to `on_stderr`, or to this process's standard error prefixed with the program's name.
  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                                     StderrLine on_stderr = {});
  // Ends the child (SIGTERM, then SIGKILL after 2 s) if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes `text` to the child's standard input; false once the pipe is closed.
  bool write(std::string_view text);
  // Closes the child's standard input (end of its input).
  void close_input();
  // The next line of the child's standard output without its line break; nullopt at its end.
  std::optional<std::string> read_line();
  // Sends `signal_number` to the child while it runs.
  void signal(int signal_number);
  // Waits for the child to end; its exit status, or 128 + the signal that ended it.
  int wait();
  // Whether the child has not been reaped yet and is still running.
  bool running();
  // The last non-empty line the child wrote to standard error ("" when none).
  std::string last_error_line() const;

 private:
  ChildProcess() = default;
  void end();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  std::thread stderr_reader_;
  mutable std::mutex mutex_;
  std::string last_error_;
};

// What a child that failed said, as one line: its last standard-error line, or how it ended.
std::string failure_line(const ChildProcess& child, int status, std::string_view program);

}  // namespace qnl::model
