// Making sure a backend service answers on the default address: using one that already
// runs, or starting our own and stopping it again when we are done.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace qnl {

// How to find and start a backend.
struct BackendLaunch {
  std::string program;              // the qnl-backend executable
  std::filesystem::path state_dir;  // owner-only: storage/, backend.log, the start lock
  std::string host = "127.0.0.1";
  int port = 8000;
  std::chrono::milliseconds start_timeout{20000};  // until the one we started answers
};

// Reads a variable of the environment; null when unset.
using GetEnv = std::function<const char*(const char*)>;

// The launch for this environment, or nullopt when QNL_API_URL is set (then the user chose
// the backend and nothing is started). QNL_BACKEND overrides the program; otherwise the
// first executable of `candidates` is used (the program may be missing: ensure() says so).
std::optional<BackendLaunch> launch_from_environment(
    const GetEnv& getenv, const std::vector<std::filesystem::path>& candidates);

// Where qnl-backend sits next to the running executable: the installed helper folder
// (../libexec/quenloft) and, in a build tree, ../backend.
std::vector<std::filesystem::path> backend_candidates_beside_self();

// Whether an HTTP server answers at http://host:port within `timeout` (any status counts).
bool backend_answers(const std::string& host, int port, std::chrono::milliseconds timeout);

class BackendSupervisor {
 public:
  explicit BackendSupervisor(BackendLaunch launch);
  ~BackendSupervisor();  // stop()
  BackendSupervisor(const BackendSupervisor&) = delete;
  BackendSupervisor& operator=(const BackendSupervisor&) = delete;

  // Runs ensure() once on a thread of its own, so the window shows without waiting.
  void ensure_in_background();

  // Returns once a backend answers (ours or another), or with an internal error saying why
  // none does. Safe from any thread; callers queue behind a start in progress. Across
  // processes a lock file makes sure only one of them starts a backend at a time.
  Status ensure();

  // Makes waiting ensure() calls give up at once and later ones fail; the backend keeps
  // running until stop(). For quitting: work still running ends quickly.
  void cancel_waits() { stopping_ = true; }

  // Stops the backend this supervisor started (SIGTERM, then SIGKILL after a grace time);
  // one that was already running is left alone. Idempotent.
  void stop();

  // The process id of the backend this supervisor started, unless it was seen to end.
  std::optional<pid_t> started_pid() const;

 private:
  Status start_locked();
  // Waits until `pid` (ours) answers or ends; a `fresh` one that ends gives another
  // backend a moment to answer in its place.
  Status wait_for_child(pid_t pid, bool fresh);
  void reap_if_exited();

  BackendLaunch launch_;
  mutable std::mutex mutex_;     // held for a whole ensure() and stop()
  std::atomic<pid_t> child_{0};  // written under the mutex, read by started_pid() without it
  std::atomic<bool> stopping_{false};
  std::thread background_;
};

}  // namespace qnl
