/*
 * Starts a program with three pipes, feeds its input, reads its output by lines and reaps it.
 * start() gives the standard-error pipe to a reader thread that runs until the pipe ends; the
 * other methods work on the caller's thread and share only last_error_ with the reader, under
 * mutex_. status_ is set once the child is reaped, and from then on pid_ is neither signalled nor
 * waited for. failure_line() belongs after wait(), which joins the reader, so that the last line
 * is in.
 */
#include "model/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

extern char** environ;

namespace qnl::model {
namespace {

// Closes a descriptor if open and marks it closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are closed in the child by exec, so no other child inherits them.
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv,
                                                          StderrLine on_stderr) {
  if (argv.empty()) return Error::internal("child process: no program");
  int in[2];
  int out[2];
  int err[2];
  if (!make_pipe(in)) return Error::internal(std::string("pipe: ") + std::strerror(errno));
  if (!make_pipe(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return Error::internal(std::string("pipe: ") + std::strerror(errno));
  }
  if (!make_pipe(err)) {
    // Plain descriptors have no owner yet, so each early return closes the pipes made before it.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return Error::internal(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry O_CLOEXEC: descriptors 0 to 2 stay open across exec,
  // while the six originals close.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The service blocks its stop signals in every thread; the child starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and the service ignores SIGPIPE; the reset gives
  // the child the usual behaviour back.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, and the list must end with a null pointer.
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number instead of setting errno. The child's ends are closed by
  // now in either case; if the parent kept a write end, its reads would never come to an end.
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return Error::internal("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->input_ = in[1];
  child->output_ = out[0];
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  ChildProcess* raw = child.get();
  // The thread owns the read end of standard error and closes it. `raw` stays valid because end(),
  // called by the destructor, joins the thread before the members go.
  child->stderr_reader_ = std::thread([raw, fd = err[0], name, on_stderr = std::move(on_stderr)] {
    std::string pending;
    char chunk[4096];
    const auto take_line = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) return;
      // The callback runs on the reader thread and outside the lock, so it may call
      // last_error_line().
      if (on_stderr) {
        on_stderr(line);
      } else {
        std::cerr << (line.starts_with(name + ": ") ? "" : name + ": ") << line << std::endl;
      }
      std::lock_guard lock(raw->mutex_);
      raw->last_error_ = std::move(line);
    };
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(chunk, static_cast<size_t>(got));
      // Gives out the whole lines and keeps the rest: from "a\nb\nc" it takes "a" and "b", erases
      // 4 bytes and leaves "c" for the next chunk.
      size_t at = 0;
      for (size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1)
        take_line(pending.substr(at, end - at));
      pending.erase(0, at);
    }
    // What remains at the end is a last line without a line break.
    take_line(std::move(pending));
    ::close(fd);
  });
  return child;
}

ChildProcess::~ChildProcess() { end(); }

void ChildProcess::end() {
  // Closing the input first lets a child that reads to the end of its input finish by itself.
  close_fd(input_);
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Looks every 10 ms for up to 2 s, so a child that ends quickly does not cost the whole wait.
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = raw;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = raw;
    }
  }
  close_fd(output_);
  // Joined only after the child is reaped: the reader runs until its pipe ends, which a living
  // child can hold off.
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

bool ChildProcess::write(std::string_view text) {
  // A pipe may take only part of the text: of 10 bytes with 4 taken, the next round writes the
  // other 6. Empty text just tells whether the input is still open.
  while (!text.empty() && input_ >= 0) {
    const ssize_t wrote = ::write(input_, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<size_t>(wrote));
  }
  return input_ >= 0;
}

void ChildProcess::close_input() { close_fd(input_); }

std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    // Lines already buffered go out before anything is read, as one read may bring several. With
    // "ab\ncd" and then the end, the calls give "ab", "cd" and nullopt.
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close_fd(output_);
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      return line;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

void ChildProcess::signal(int signal_number) {
  // Once the child is reaped the system may give its pid to another process, so a set status_ bars
  // the signal.
  if (!status_ && pid_ > 0) ::kill(pid_, signal_number);
}

int ChildProcess::wait() {
  // Blocks until the child ends, with both pipes still open: a child that reads to the end of its
  // input needs close_input() first, and one with much output needs it read, or neither will end.
  if (!status_ && pid_ > 0) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = raw;
  }
  close_fd(input_);
  close_fd(output_);
  if (stderr_reader_.joinable()) stderr_reader_.join();
  const int raw = status_.value_or(0);
  // Exit status 3 gives 3, and an end by SIGKILL (9) gives 137. The status is kept, so a second
  // call returns the same number.
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

bool ChildProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int raw = 0;
  // WNOHANG returns 0 while the child runs. If it has ended, this call reaps it, so the status
  // must be stored for wait().
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = raw;
    return false;
  }
  return true;
}

std::string ChildProcess::last_error_line() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::string failure_line(const ChildProcess& child, int status, std::string_view program) {
  std::string line = child.last_error_line();
  // Drops the program's own name: for "qnl-lm", "qnl-lm: no memory" becomes "no memory". With no
  // line at all, status 139 reads "qnl-lm ended by signal 11".
  if (const std::string prefix = std::string(program) + ": "; line.starts_with(prefix))
    line.erase(0, prefix.size());
  if (!line.empty()) return line;
  if (status > 128)
    return std::string(program) + " ended by signal " + std::to_string(status - 128);
  return std::string(program) + " failed with status " + std::to_string(status);
}

}  // namespace qnl::model
