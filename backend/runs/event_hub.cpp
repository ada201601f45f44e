/*
 * Writes run events to the store and wakes the threads waiting for them. The store holds the
 * events themselves; latest_ keeps just the highest announced number per run, guarded by mutex_
 * together with the shutdown flag. A woken reader therefore still has to fetch the events from the
 * store.
 */
#include "runs/event_hub.h"

namespace qnl::backend {

Result<StoredEvent> EventHub::publish(std::string_view run_id, std::string_view stage,
                                      std::string_view event, const nlohmann::ordered_json& data) {
  auto stored = runs_.append_event(run_id, stage, event, "running", data.dump());
  // Announced only once stored, so a woken reader can find the event.
  if (stored) announce(run_id, stored->seq);
  return stored;
}

Result<StoredEvent> EventHub::finish(std::string_view run_id, RunState state,
                                     const std::optional<std::string>& failure,
                                     const nlohmann::ordered_json& data) {
  auto stored = runs_.finish(run_id, state, failure, "finish", "job_finished", data.dump());
  if (stored) announce(run_id, stored->seq);
  return stored;
}

void EventHub::announce(std::string_view run_id, int64_t seq) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [slot, inserted] = latest_.try_emplace(std::string(run_id), seq);
    // Two publishers may announce out of order: if 8 arrives before 7, the entry stays at 8.
    if (!inserted && slot->second < seq) slot->second = seq;
  }
  changed_.notify_all();
}

bool EventHub::wait_for_news(const std::string& run_id, int64_t after,
                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested under the lock before sleeping, so news announced earlier is not
  // missed. A run with nothing announced in this process waits for the timeout.
  return changed_.wait_for(lock, timeout, [&] {
    if (shutdown_) return true;
    const auto found = latest_.find(run_id);
    return found != latest_.end() && found->second > after;
  });
}

void EventHub::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  changed_.notify_all();
}

bool EventHub::shutting_down() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_;
}

}  // namespace qnl::backend
