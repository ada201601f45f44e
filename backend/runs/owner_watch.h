// The lifetime of a backend that a window started: it keeps running while a run goes after
// the window has gone, ends once idle, and tells the desktop when a run ends with no window
// left to show it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/backend_owner.h"
#include "storage/run_store.h"

namespace qnl::backend {

struct OwnerWatchOptions {
  std::filesystem::path
      owner_file;  // the window's record (common/backend_owner.h), re-read each check
  std::chrono::milliseconds check_every{2000};
  // How long an idle backend waits for another window to take it over once its window is gone.
  std::chrono::milliseconds idle_grace{10000};
};

// What the watch asks of the service and does to it.
struct OwnerWatchHooks {
  std::function<std::vector<std::string>()> running_runs;  // ids of the runs going
  // The notice for a run that has ended (see run_end_notice); nullopt for none.
  std::function<std::optional<std::string>(const std::string& job_id)> ended_notice;
  std::function<void(const std::string& line)> notify;  // shows the line on the desktop
  std::function<void()> stop_service;                   // ends the service; called once
};

class OwnerWatch {
 public:
  OwnerWatch(OwnerWatchOptions options, OwnerWatchHooks hooks);
  ~OwnerWatch();  // ends the checks
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;

  // Starts checking on a thread of its own, the first check at once.
  void start();

  // The window quits: the owner the record names now counts as gone (a later window that
  // takes over writes itself in), and the service ends at the next check that finds no run.
  void release();

 private:
  void loop();
  enum class Owner { present, released, gone };
  // One look: notices for runs that ended, then true when the service is to end.
  bool check();
  Owner look_at_owner();

  OwnerWatchOptions options_;
  OwnerWatchHooks hooks_;
  std::optional<ProcessMark> self_;
  std::mutex mutex_;  // guards the three below
  std::condition_variable wake_;
  bool ending_ = false;
  std::optional<ProcessMark> released_owner_;
  bool release_pending_ = false;
  // Only the watch's thread touches these.
  std::set<std::string> seen_running_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  std::thread thread_;
};

// The line shown when `run` ends with nobody watching: "your model is ready." for a completed
// run, "training failed: {reason}" for a failed one; nullopt for one still going or stopped.
std::optional<std::string> run_end_notice(const RunRecord& run);

}  // namespace qnl::backend
