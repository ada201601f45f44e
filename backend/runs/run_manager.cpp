/*
 * Runs each job on its own thread and keeps a list of workers through which it can be cancelled
 * and joined. The mutex guards that list and the stopped flag, while the two atomics in a worker
 * carry signals between its thread and the manager. Stopping sets the cancel flag, takes the
 * workers out of the list and joins them after the lock is released.
 */
#include "runs/run_manager.h"

#include <openssl/rand.h>

#include <random>

namespace qnl::backend {

std::string new_job_id() {
  unsigned char bytes[16];
  // When OpenSSL gives no random bytes, the system's random device fills all 16 instead.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAF becomes "af", so 16 bytes give 32 digits.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

// The caller must hold mutex_. Only workers that set done are joined, and that is their last step,
// so the join is brief.
void RunManager::reap_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::variant<RunRecord, RunConflict>> RunManager::start(const std::string& user,
                                                               RunOptions options) {
  // Held to the end, so two simultaneous calls for one user cannot both find no running job.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return Error::internal("the service is stopping");
  reap_finished();
  for (auto& worker : workers_) {
    if (worker->user != user || worker->done.load()) continue;
    // A run whose last event is stored has finished; its thread is only returning.
    auto stored = service_.runs->find_by_id(worker->job_id);
    // If the lookup fails or finds nothing, the run counts as still going and the caller gets a
    // conflict.
    if (stored && *stored && (*stored)->state != RunState::running) {
      worker->thread.join();
      // Marked done so that the second reap below removes the joined worker.
      worker->done.store(true);
      continue;
    }
    return std::variant<RunRecord, RunConflict>(RunConflict{worker->job_id});
  }
  reap_finished();
  // Fixes the run's input: items stored later get no part in it.
  auto watermark = service_.items->latest_item_id(user);
  if (!watermark) return std::move(watermark).error();
  auto run = service_.runs->create(user, new_job_id(), options, *watermark);
  if (!run) return std::move(run).error();
  auto worker = std::make_unique<Worker>();
  worker->user = user;
  worker->job_id = run->id;
  // The list moves the unique_ptr, not the Worker, so this pointer holds until the thread is
  // joined.
  Worker* raw = worker.get();
  // The thread gets its own copy of the record, since run is moved into the return value.
  worker->thread = std::thread([this, raw, record = *run] {
    execute_run(record, service_, hooks_, raw->cancelled);
    raw->done.store(true);
  });
  workers_.push_back(std::move(worker));
  return std::variant<RunRecord, RunConflict>(std::move(run).value());
}

void RunManager::shutdown() {
  std::list<std::unique_ptr<Worker>> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the cancel flags, so a start either is in the list already or
    // gets refused. A second shutdown finds the list empty.
    stopped_ = true;
    for (auto& worker : workers_) worker->cancelled.store(true);
    stopping.swap(workers_);
  }
  for (auto& worker : stopping) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

std::vector<std::string> RunManager::stop_user_runs(const std::string& user) {
  std::list<std::unique_ptr<Worker>> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->user == user) {
        (*it)->cancelled.store(true);
        stopping.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> stopped;
  for (auto& worker : stopping) {
    // Asked before the join, after which every worker would be done and none would be reported.
    if (!worker->done.load()) stopped.push_back(worker->job_id);
    if (worker->thread.joinable()) worker->thread.join();
  }
  return stopped;
}

}  // namespace qnl::backend
