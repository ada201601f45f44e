#include "runs/owner_watch.h"

#include <unistd.h>

namespace qnl::backend {

using Clock = std::chrono::steady_clock;

OwnerWatch::OwnerWatch(OwnerWatchOptions options, OwnerWatchHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), self_(process_mark(::getpid())) {}

OwnerWatch::~OwnerWatch() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OwnerWatch::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void OwnerWatch::release() {
  {
    std::lock_guard lock(mutex_);
    release_pending_ = true;
  }
  wake_.notify_all();
}

void OwnerWatch::loop() {
  for (;;) {
    if (check()) {
      hooks_.stop_service();
      return;
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, options_.check_every, [this] { return ending_ || release_pending_; });
    if (ending_) return;
  }
}

OwnerWatch::Owner OwnerWatch::look_at_owner() {
  const auto record = read_backend_owner(options_.owner_file);
  std::lock_guard lock(mutex_);
  // A record naming another backend is a stale one (ours is written just after we started),
  // unless our window already said it quits: then nobody else takes over.
  if (!record || !self_ || record->backend != *self_) {
    return release_pending_ || released_owner_ ? Owner::released : Owner::gone;
  }
  if (release_pending_) {
    released_owner_ = record->owner;
    release_pending_ = false;
  }
  if (record->owner == released_owner_) return Owner::released;
  return is_running(record->owner) ? Owner::present : Owner::gone;
}

bool OwnerWatch::check() {
  const Owner owner = look_at_owner();
  const std::vector<std::string> running = hooks_.running_runs();
  const std::set<std::string> now_running(running.begin(), running.end());
  for (const std::string& job : seen_running_) {
    if (now_running.contains(job) || owner == Owner::present) continue;
    if (const auto line = hooks_.ended_notice(job)) hooks_.notify(*line);
  }
  seen_running_ = now_running;
  if (owner == Owner::present || !now_running.empty()) {
    idle_since_.reset();
    return false;
  }
  const auto now = Clock::now();
  if (!idle_since_) idle_since_ = now;
  // A window that quit asked for the end; one that was killed may be followed by another that
  // takes over, so that waits a little.
  return owner == Owner::released || now - *idle_since_ >= options_.idle_grace;
}

std::optional<std::string> run_end_notice(const RunRecord& run) {
  if (run.state == RunState::completed) return "your model is ready.";
  if (run.state == RunState::failed) {
    return "training failed: " + run.failure.value_or("see the audit log");
  }
  return std::nullopt;
}

}  // namespace qnl::backend
