/*
 * Runs each job on a worker thread of its own and admits a new one only while the same user has no
 * other going. A worker's thread sets `done` as its last act, and later calls join finished
 * workers and drop them from the list. `mutex_` guards the list and `stopped_`; `shutdown` and
 * `stop_user_runs` wait for threads without holding it, so other calls can go on meanwhile.
 */
#include "runs/run_manager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

namespace qnl::backend {

std::string new_job_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // The high half comes first, so the byte 0x3F gives "3f" and 16 bytes give 32 digits.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

// `shutdown` and `stop_user_runs` may wait for the same worker, and joining one std::thread from
// two threads at once is undefined. The second caller blocks on `joining` until the thread has
// ended, then finds it no longer joinable.
void RunManager::join(Worker& worker) {
  std::lock_guard<std::mutex> lock(worker.joining);
  if (worker.thread.joinable()) worker.thread.join();
}

// The caller holds `mutex_`. The join is short, since a thread that has set `done` has nothing
// left to do but return.
void RunManager::reap_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done.load()) {
      join(**it);
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::variant<RunRecord, RunConflict>> RunManager::start(const std::string& user,
                                                               RunOptions options) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return Error::internal("the service is stopping");
  reap_finished();
  for (auto& worker : workers_) {
    if (worker->user != user || worker->done.load()) continue;
    // A run whose last event is stored has finished; its thread is only returning. One that
    // is being stopped has not finished until its thread has.
    auto stored = service_.runs->find_by_id(worker->job_id);
    // A lookup that fails or finds no record leaves the conflict standing.
    if (!worker->stop.requested() && stored && *stored && (*stored)->state != RunState::running) {
      join(*worker);
      worker->done.store(true);
      continue;
    }
    return std::variant<RunRecord, RunConflict>(RunConflict{worker->job_id});
  }
  // Drops the workers the loop above has just joined, which it could not erase while iterating.
  reap_finished();
  auto watermark = service_.items->latest_item_id(user);
  if (!watermark) return std::move(watermark).error();
  auto run = service_.runs->create(user, new_job_id(), options, *watermark);
  if (!run) return std::move(run).error();
  auto worker = std::make_shared<Worker>();
  worker->user = user;
  worker->job_id = run->id;
  Worker* raw = worker.get();
  // The thread gets a plain pointer because a shared one could make it destroy its own
  // std::thread. The worker outlives it, as workers leave the list only after being joined.
  // `record` is a copy, since `run` is moved out below.
  worker->thread = std::thread([this, raw, record = *run] {
    execute_run(record, service_, hooks_, raw->stop);
    raw->done.store(true);
  });
  workers_.push_back(std::move(worker));
  return std::variant<RunRecord, RunConflict>(std::move(run).value());
}

void RunManager::shutdown() {
  std::list<std::shared_ptr<Worker>> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto& worker : workers_) worker->stop.request(StopReason::shutdown);
    // `stopped_` is set under the same lock, so no worker can be added after this copy.
    stopping = workers_;
  }
  for (auto& worker : stopping) join(*worker);
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.clear();
}

bool RunManager::request_stop(const std::string& user, const std::string& job_id,
                              StopReason reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& worker : workers_) {
    if (worker->user != user || worker->job_id != job_id || worker->done.load()) continue;
    worker->stop.request(reason);
    return true;
  }
  return false;
}

std::vector<std::string> RunManager::stop_user_runs(const std::string& user, StopReason reason) {
  std::vector<std::shared_ptr<Worker>> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& worker : workers_) {
      if (worker->user != user) continue;
      worker->stop.request(reason);
      stopping.push_back(worker);
    }
  }
  std::vector<std::string> stopped;
  for (auto& worker : stopping) {
    // Read before the join, after which `done` would be true for every worker; a run that has
    // already ended is not reported.
    if (!worker->done.load()) stopped.push_back(worker->job_id);
    join(*worker);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.remove_if([&](const std::shared_ptr<Worker>& worker) {
    return std::find(stopping.begin(), stopping.end(), worker) != stopping.end();
  });
  return stopped;
}

std::vector<std::string> RunManager::running_job_ids() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& worker : workers_) {
    if (!worker->done.load()) ids.push_back(worker->job_id);
  }
  return ids;
}

}  // namespace qnl::backend
