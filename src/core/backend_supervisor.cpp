#include "core/backend_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "core/http_client.h"
#include "core/port_holder.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the backend
// inherits our environment.
extern char** environ;

namespace qnl {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPollInterval{100};
constexpr milliseconds kProbeTimeout{1000};
constexpr milliseconds kStopGrace{10000};
// How long a quitting window waits for an idle backend to end after telling it (SIGUSR1).
constexpr milliseconds kReleaseWait{3000};
constexpr milliseconds kOtherStartGrace{3000};
constexpr std::uintmax_t kLogRotateBytes = 4u << 20;
constexpr size_t kMaxIdentityBytes = 4096;
constexpr const char* kServiceName = "qnl-backend";

Error unavailable(const std::string& why) {
  return Error::http_error("backend unavailable: " + why);
}

// The last non-empty line of the log: usually the backend's reason for leaving.
std::string last_log_line(const fs::path& log) {
  // A missing or unreadable log simply yields no lines, so the result is empty and the caller
  // leaves the reason out.
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Creates `dir` (and parents) and makes it owner-only.
Status make_private_dir(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return unavailable("cannot create " + dir.string() + ": " + error.message());
  // Applied to a folder that already existed too, so looser permissions from earlier are
  // tightened. Parents created above keep their default mode.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return unavailable("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return Ok{};
}

// Keeps one earlier log, so a long-lived installation does not grow it without bound.
void rotate_log(const fs::path& log) {
  std::error_code error;
  // On failure file_size returns the largest uintmax_t, which passes the size test, so `error` has
  // to be checked as well. It is read after the call because && evaluates left to right.
  if (fs::file_size(log, error) > kLogRotateBytes && !error) {
    fs::rename(log, fs::path(log) += ".1", error);
  }
}

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("was killed by signal ") + std::to_string(WTERMSIG(status));
  return "stopped";
}

// Keeps at most kMaxIdentityBytes of an answer; a longer one is not the identity route's.
size_t collect_identity(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * count > kMaxIdentityBytes) return 0;
  body->append(data, size * count);
  return size * count;
}

bool names_our_service(const std::string& body) {
  const auto answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return false;
  const auto service = answer.find("service");
  return service != answer.end() && service->is_string() && *service == kServiceName;
}

// Opens (creating) the backend's log for appending, before the backend starts, so a log
// that cannot be written is reported as such.
Result<UniqueFd> open_log(const fs::path& log) {
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd.get() >= 0) return fd;
  const int error = errno;
  std::error_code ignored;
  if (error == EISDIR || fs::is_directory(log, ignored)) {
    return unavailable("its log " + log.string() +
                       " is a directory; move it away so that a log file can be written there");
  }
  return unavailable("cannot open its log " + log.string() + ": " + std::strerror(error));
}

// Removes the owner record when it names the backend `pid` (stopped now).
void forget_owner_record(const fs::path& state_dir, pid_t pid) {
  if (state_dir.empty()) return;
  const fs::path file = state_dir / "backend.owner";
  if (const auto record = read_backend_owner(file); record && record->backend.pid == pid) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

bool is_executable(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Only picks paths and creates or starts nothing. A program from QNL_BACKEND is taken without a
// check here; start_locked() tests it before spawning.
std::optional<BackendLaunch> launch_from_environment(const GetEnv& getenv,
                                                     const std::vector<fs::path>& candidates) {
  if (getenv("QNL_API_URL") != nullptr) return std::nullopt;
  BackendLaunch launch;
  const char* chosen = getenv("QNL_BACKEND");
  if (chosen != nullptr && *chosen != '\0') {
    launch.program = chosen;
  } else {
    for (const auto& candidate : candidates) {
      if (is_executable(candidate)) {
        launch.program = candidate.string();
        break;
      }
    }
    // With no executable candidate the first one is kept anyway, so that the later error can name
    // a path where the program was expected.
    if (launch.program.empty() && !candidates.empty()) launch.program = candidates.front().string();
  }
  // The base directory spec says a relative XDG_DATA_HOME is invalid and is ignored.
  const char* data_home = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    launch.state_dir = fs::path(data_home) / "quenloft";
  } else if (home != nullptr && home[0] == '/') {
    launch.state_dir = fs::path(home) / ".local" / "share" / "quenloft";
  }
  // `state_dir` stays empty when neither variable holds an absolute path, and start_locked() then
  // refuses to start.
  return launch;
}

std::vector<fs::path> backend_candidates_beside_self() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const fs::path dir = self.parent_path();
  // Normalizing removes the ".." by text alone: from /usr/bin the first candidate lies under
  // /usr/libexec.
  return {(dir / ".." / "libexec" / "quenloft" / "qnl-backend").lexically_normal(),
          (dir / ".." / "backend" / "qnl-backend").lexically_normal()};
}

BackendProbe probe_backend(const std::string& host, int port, milliseconds timeout) {
  CurlEasy handle = new_curl_handle();
  if (!handle) return BackendProbe::nothing;
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/v1/service";
  std::string body;
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // A proxy from the environment must never stand in for the loopback service.
  curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect_identity);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(handle.get());
  // Refused: nobody listens. Anything else (an error page, a timeout, garbage) is a program
  // that is not ours.
  if (code == CURLE_COULDNT_CONNECT) return BackendProbe::nothing;
  if (code != CURLE_OK) return BackendProbe::other;
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  char* type = nullptr;
  curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_TYPE, &type);
  const bool json = type != nullptr && std::string_view(type).starts_with("application/json");
  return status == 200 && json && names_our_service(body) ? BackendProbe::ours
                                                          : BackendProbe::other;
}

bool backend_answers(const std::string& host, int port, milliseconds timeout) {
  return probe_backend(host, port, timeout) == BackendProbe::ours;
}

std::string port_taken_line(const std::string& host, int port) {
  std::string holder = "another program";
  if (const auto found = find_port_holder(port)) {
    holder += " (" + (found->name.empty() ? std::string("unnamed") : found->name) + ", pid " +
              std::to_string(found->pid) + ")";
  }
  return "port " + std::to_string(port) + " on " + host + " is held by " + holder + ", not by " +
         kServiceName + ": nothing is sent to it";
}

Status refuse_other_program(const std::string& host, int port) {
  if (probe_backend(host, port, kProbeTimeout) != BackendProbe::other) return Ok{};
  return unavailable(port_taken_line(host, port));
}

BackendSupervisor::BackendSupervisor(BackendLaunch launch) : launch_(std::move(launch)) {}

BackendSupervisor::~BackendSupervisor() { stop(); }

void BackendSupervisor::ensure_in_background() {
  std::lock_guard lock(mutex_);
  // A joinable thread means an earlier call already launched it. The new thread's ensure() blocks
  // on the mutex until this function returns.
  if (background_.joinable() || stopping_) return;
  background_ = std::thread([this] {
    if (Status status = ensure(); !status) {
      std::fprintf(stderr, "qnl-desktop: %s\n", status.error().message.c_str());
    }
  });
}

Status BackendSupervisor::ensure() {
  std::lock_guard lock(mutex_);
  if (stopping_) return unavailable("the application is quitting");
  reap_if_exited();
  const BackendProbe found = probe_backend(launch_.host, launch_.port, kProbeTimeout);
  // One of ours still starting may not answer yet: waiting for it below decides.
  if (found == BackendProbe::other && child_ <= 0) return refuse();
  if (found == BackendProbe::ours) {
    note(found);
    take_over_if_orphaned();
    return Ok{};
  }
  // Nobody there: the pages need not wait for the start to know the address is free.
  if (found == BackendProbe::nothing) note(found);
  return start_locked();
}

Status BackendSupervisor::refuse() {
  note(BackendProbe::other);
  std::lock_guard lock(verdict_mutex_);
  return unavailable(refusal_.value_or(port_taken_line(launch_.host, launch_.port)));
}

void BackendSupervisor::note(BackendProbe found) {
  std::function<void()> listener;
  {
    std::lock_guard lock(verdict_mutex_);
    looked_ = true;
    const bool was_refused = refusal_.has_value();
    if (found == BackendProbe::other) {
      if (!was_refused) refusal_ = port_taken_line(launch_.host, launch_.port);
      if (!was_refused) listener = refusal_listener_;
    } else {
      refusal_.reset();
    }
  }
  verdict_seen_.notify_all();
  if (listener) listener();
}

std::optional<std::string> BackendSupervisor::refusal(milliseconds wait) const {
  std::unique_lock lock(verdict_mutex_);
  verdict_seen_.wait_for(lock, wait, [this] { return looked_ || stopping_; });
  return refusal_;
}

void BackendSupervisor::on_refusal(std::function<void()> listener) {
  std::lock_guard lock(verdict_mutex_);
  refusal_listener_ = std::move(listener);
}

void BackendSupervisor::take_over_if_orphaned() {
  if (child_ > 0 || adopted_pid_ > 0 || launch_.state_dir.empty()) return;
  // Under the start lock, so that of several windows finding the owner gone one takes over;
  // when another holds it, a later call looks again.
  const fs::path lock_path = launch_.state_dir / "backend-start.lock";
  UniqueFd lock_file(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  if (lock_file.get() < 0 || ::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) return;
  const fs::path record_file = launch_.state_dir / "backend.owner";
  const auto record = read_backend_owner(record_file);
  if (!record || !is_running(record->backend) || is_running(record->owner)) return;
  const auto self = process_mark(::getpid());
  if (!self) return;
  if (Status written = write_backend_owner(record_file, {record->backend, *self}); !written) {
    std::fprintf(stderr, "qnl-desktop: %s\n", written.error().message.c_str());
    return;
  }
  adopted_ = record->backend;
  adopted_pid_ = record->backend.pid;
  std::fprintf(stderr,
               "qnl-desktop: took over qnl-backend (pid %d), whose window is gone; this "
               "window now looks after it\n",
               static_cast<int>(record->backend.pid));
}

Status BackendSupervisor::start_locked() {
  if (launch_.state_dir.empty()) return unavailable("no data folder (HOME is not set)");
  if (Status made = make_private_dir(launch_.state_dir); !made) return made;
  const fs::path storage = launch_.state_dir / "storage";
  if (Status made = make_private_dir(storage); !made) return made;

  // Another process of ours may be starting one right now: whoever holds the lock starts,
  // the others find its backend answering once they get the lock.
  const fs::path lock_path = launch_.state_dir / "backend-start.lock";
  UniqueFd lock_file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock_file.get() < 0)
    return unavailable("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  const auto lock_deadline = Clock::now() + launch_.start_timeout + kStopGrace;
  while (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return unavailable("cannot lock " + lock_path.string() + ": " + std::strerror(errno));
    }
    if (stopping_) return unavailable("the application is quitting");
    if (Clock::now() > lock_deadline)
      return unavailable("another window kept " + lock_path.string() + " locked");
    std::this_thread::sleep_for(kPollInterval);
  }
  // The lock goes with the descriptor when this returns.
  const BackendProbe found = probe_backend(launch_.host, launch_.port, kProbeTimeout);
  if (found == BackendProbe::ours) {
    note(found);
    return Ok{};
  }
  if (found == BackendProbe::other && child_ <= 0) return refuse();
  if (child_ > 0) {
    // Ours from an earlier call and not answering: still starting, or just gone. When gone,
    // start another below.
    Status earlier = wait_for_child(child_, /*fresh=*/false);
    if (earlier || child_ > 0 || stopping_) return earlier;
  }

  if (launch_.program.empty() || !is_executable(launch_.program)) {
    return unavailable("nothing answers on " + launch_.host + ":" + std::to_string(launch_.port) +
                       " and no qnl-backend program was found" +
                       (launch_.program.empty() ? std::string() : " at " + launch_.program));
  }
  const fs::path log = launch_.state_dir / "backend.log";
  rotate_log(log);
  auto log_file = open_log(log);
  if (!log_file) return std::move(log_file).error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_file->get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log_file->get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group: a terminal's Ctrl+C reaches the window, which then stops it.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1})
    sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = launch_.program, host = launch_.host, port = std::to_string(launch_.port),
              data_dir = storage.string();
  std::string host_flag = "--host", port_flag = "--port", data_flag = "--data-dir",
              owner_flag = "--owner-file",
              owner_file = (launch_.state_dir / "backend.owner").string();
  char* argv[] = {program.data(),    host_flag.data(), host.data(),     port_flag.data(),
                  port.data(),       data_flag.data(), data_dir.data(), owner_flag.data(),
                  owner_file.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return unavailable("cannot start " + program + ": " + std::strerror(rc));
  child_ = pid;
  std::fprintf(stderr, "qnl-desktop: started qnl-backend (pid %d); its log: %s\n",
               static_cast<int>(pid), log.c_str());
  // Who started it, so that a later window takes it over if this one is killed.
  const auto backend = process_mark(pid);
  const auto self = process_mark(::getpid());
  if (backend && self) {
    if (Status written =
            write_backend_owner(launch_.state_dir / "backend.owner", {*backend, *self});
        !written) {
      std::fprintf(stderr, "qnl-desktop: %s\n", written.error().message.c_str());
    }
  }
  return wait_for_child(pid, /*fresh=*/true);
}

Status BackendSupervisor::wait_for_child(pid_t pid, bool fresh) {
  const fs::path log = launch_.state_dir / "backend.log";
  const auto deadline = Clock::now() + launch_.start_timeout;
  while (!stopping_) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      child_ = 0;
      // It may have left because another backend holds the address or the data folder;
      // that one may still be starting, so give it a moment before giving up.
      const auto grace = Clock::now() + (fresh ? kOtherStartGrace : milliseconds(0));
      BackendProbe found = BackendProbe::nothing;
      do {
        found = probe_backend(launch_.host, launch_.port, kProbeTimeout);
        if (found == BackendProbe::ours) {
          note(found);
          return Ok{};
        }
        std::this_thread::sleep_for(kPollInterval);
      } while (Clock::now() < grace && !stopping_);
      if (found == BackendProbe::other) return refuse();
      const std::string reason = last_log_line(log);
      return unavailable(
          "qnl-backend " + (done == pid ? describe_exit(status) : std::string("ended")) +
          (reason.empty() ? std::string() : ": " + reason) + " (log: " + log.string() + ")");
    }
    if (const BackendProbe found = probe_backend(launch_.host, launch_.port, kProbeTimeout);
        found == BackendProbe::ours) {
      note(found);
      return Ok{};
    }
    if (Clock::now() > deadline) {
      return unavailable("qnl-backend did not answer within " +
                         std::to_string(launch_.start_timeout.count() / 1000) +
                         " s (log: " + log.string() + ")");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return unavailable("the application is quitting");
}

void BackendSupervisor::reap_if_exited() {
  if (adopted_pid_ > 0 && !is_running(adopted_)) adopted_pid_ = 0;
  if (child_ <= 0) return;
  int status = 0;
  const pid_t done = ::waitpid(child_, &status, WNOHANG);
  if (done == child_ || (done < 0 && errno == ECHILD)) child_ = 0;
}

void BackendSupervisor::stop() {
  stopping_ = true;
  verdict_seen_.notify_all();
  // Not under the mutex: the background ensure() holds it until it sees `stopping_`.
  if (background_.joinable() && background_.get_id() != std::this_thread::get_id())
    background_.join();
  std::lock_guard lock(mutex_);
  stop_adopted();
  if (child_ <= 0) return;
  const pid_t pid = child_.exchange(0);
  const auto mark = process_mark(pid);
  ::kill(pid, SIGUSR1);
  const auto deadline = Clock::now() + kReleaseWait;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      forget_owner_record(launch_.state_dir, pid);
      return;
    }
    std::this_thread::sleep_for(kPollInterval / 5);
  }
  leave_running(mark.value_or(ProcessMark{pid, 0}));
}

void BackendSupervisor::stop_adopted() {
  if (adopted_pid_ <= 0) return;
  const ProcessMark backend = adopted_;
  adopted_pid_ = 0;
  // Not our child: it is gone once the mark no longer names a running process.
  if (!is_running(backend)) {
    forget_owner_record(launch_.state_dir, backend.pid);
    return;
  }
  ::kill(backend.pid, SIGUSR1);
  const auto deadline = Clock::now() + kReleaseWait;
  while (Clock::now() < deadline) {
    if (!is_running(backend)) {
      forget_owner_record(launch_.state_dir, backend.pid);
      return;
    }
    std::this_thread::sleep_for(kPollInterval / 5);
  }
  leave_running(backend);
}

void BackendSupervisor::leave_running(const ProcessMark& backend) {
  // Still there after being told: a run goes. Its record stays, so that the next window
  // takes it over; it ends by itself once idle.
  std::fprintf(stderr,
               "qnl-desktop: qnl-backend (pid %d) keeps running until its run ends, then stops "
               "by itself\n",
               static_cast<int>(backend.pid));
}

std::optional<pid_t> BackendSupervisor::started_pid() const {
  if (const pid_t adopted = adopted_pid_; adopted > 0) return adopted;
  const pid_t pid = child_;
  if (pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace qnl
