// Starting runs on worker threads, one at a time per user, and stopping them with the service.
// Callers that must not race a run start (deletions) order themselves with
// ServiceContext::user_locks; the manager itself only keeps one run per user.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runs/run_pipeline.h"

namespace qnl::backend {

// A run was asked for while another of the same user is still going.
struct RunConflict {
  std::string running_job_id;
};

class RunManager {
 public:
  RunManager(ServiceContext& service, PipelineHooks hooks)
      : service_(service), hooks_(std::move(hooks)) {}
  ~RunManager() { shutdown(); }
  RunManager(const RunManager&) = delete;
  RunManager& operator=(const RunManager&) = delete;

  // Records a new run for `user` over every item stored so far and starts it on its own
  // thread. Returns the run, or the conflict when one of the user's runs is still going,
  // or an internal error when it could not be recorded. Refused after shutdown().
  Result<std::variant<RunRecord, RunConflict>> start(const std::string& user, RunOptions options);

  // Asks every run to stop (reason shutdown), then waits for their threads; they end as failed.
  void shutdown();

  // Asks the user's run `job_id` to stop for `reason` (at its next step boundary) without
  // waiting; false when no such run is going.
  bool request_stop(const std::string& user, const std::string& job_id, StopReason reason);

  // Asks the user's running run, if any, to stop for `reason` and waits for it to end (as
  // failed); for deletion, so that no run keeps reading what is being removed. The run stays
  // listed until it has ended, so no second run of the user starts meanwhile. Returns the ids
  // of runs stopped.
  std::vector<std::string> stop_user_runs(const std::string& user, StopReason reason);

  // The ids of the runs started and not yet ended, of every user.
  std::vector<std::string> running_job_ids();

 private:
  struct Worker {
    std::string user;
    std::string job_id;
    RunStop stop;
    std::atomic<bool> done{false};
    std::mutex joining;  // one joiner at a time; later ones find it joined
    std::thread thread;
  };

  static void join(Worker& worker);
  void reap_finished();

  ServiceContext& service_;
  PipelineHooks hooks_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Worker>> workers_;
  bool stopped_ = false;
};

// A new random run id: 32 lower-case hexadecimal digits.
std::string new_job_id();

}  // namespace qnl::backend
