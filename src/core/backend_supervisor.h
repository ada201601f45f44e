// Making sure a backend service answers on the default address: using one that already
// runs, or starting our own and letting it go again when we are done (it stays while a run
// goes and ends by itself once idle).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/backend_owner.h"
#include "common/result.h"

namespace qnl {

// How to find and start a backend.
struct BackendLaunch {
  std::string program;              // the qnl-backend executable
  std::filesystem::path state_dir;  // owner-only: storage/, backend.log, backend.owner, the lock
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

// Who answers on an address.
enum class BackendProbe {
  nothing,  // no program listens there
  ours,     // GET /v1/service answers 200 with JSON naming "qnl-backend"
  other,    // some other program holds the port (any other answer, or none in time)
};

// Asks http://host:port/v1/service within `timeout`, never through a proxy.
BackendProbe probe_backend(const std::string& host, int port, std::chrono::milliseconds timeout);

// Whether our backend answers at http://host:port within `timeout`.
bool backend_answers(const std::string& host, int port, std::chrono::milliseconds timeout);

// The line that says another program holds `port` (naming it where /proc tells) and that
// nothing is sent to it.
std::string port_taken_line(const std::string& host, int port);

// Ok unless another program holds host:port (probe_backend says `other`); then the
// http_error that says so. For callers that use the default address without looking after a
// backend (`invoke`): nothing of the user's goes to that program.
Status refuse_other_program(const std::string& host, int port);

class BackendSupervisor {
 public:
  explicit BackendSupervisor(BackendLaunch launch);
  ~BackendSupervisor();  // stop()
  BackendSupervisor(const BackendSupervisor&) = delete;
  BackendSupervisor& operator=(const BackendSupervisor&) = delete;

  // Runs ensure() once on a thread of its own, so the window shows without waiting.
  void ensure_in_background();

  // Returns once our backend answers, or with an http_error saying why none does; when
  // another program holds the port nothing is started and that is the error. Safe from any
  // thread; callers queue behind a start in progress. Across processes a lock file makes
  // sure only one of them starts a backend at a time. A backend whose starting window is
  // gone (see common/backend_owner.h) is taken over: this one then looks after it.
  Status ensure();

  // Why the pages must not reach the backend address (another program holds it), or
  // nullopt when they may. Waits up to `wait` for the first look at the address.
  std::optional<std::string> refusal(std::chrono::milliseconds wait) const;

  // Called (on the supervisor's thread) each time the address is found held by another
  // program when it was not before; null to stop. Set before ensure_in_background.
  void on_refusal(std::function<void()> listener);

  // Makes waiting ensure() calls give up at once and later ones fail; the backend keeps
  // running until stop(). For quitting: work still running ends quickly.
  void cancel_waits() { stopping_ = true; }

  // Lets the backend this supervisor started or took over go: tells it the window quits
  // (SIGUSR1) and waits a moment for it to end; one that stays because a run goes is left
  // to end by itself once idle. One that was already running is left alone. Idempotent.
  void stop();

  // The process id of the backend this supervisor started or took over, unless it was seen
  // to end.
  std::optional<pid_t> started_pid() const;

 private:
  Status start_locked();
  // The port's holder is not ours: remembers why and says so.
  Status refuse();
  // Notes what the address answered, for refusal().
  void note(BackendProbe found);
  // Takes over the running backend when the window that started it is gone.
  void take_over_if_orphaned();
  void stop_adopted();
  // Says that `backend` stays for its run.
  static void leave_running(const ProcessMark& backend);
  // Waits until `pid` (ours) answers or ends; a `fresh` one that ends gives another
  // backend a moment to answer in its place.
  Status wait_for_child(pid_t pid, bool fresh);
  void reap_if_exited();

  BackendLaunch launch_;
  mutable std::mutex mutex_;     // held for a whole ensure() and stop()
  std::atomic<pid_t> child_{0};  // written under the mutex, read by started_pid() without it
  std::atomic<bool> stopping_{false};
  std::atomic<pid_t> adopted_pid_{0};  // a backend taken over, written under the mutex
  ProcessMark adopted_;
  std::thread background_;

  mutable std::mutex verdict_mutex_;  // guards the four below; never held while probing
  mutable std::condition_variable verdict_seen_;
  bool looked_ = false;
  std::optional<std::string> refusal_;
  std::function<void()> refusal_listener_;
};

}  // namespace qnl
