// Run events: persisted first, then announced to the streams waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/run_store.h"

namespace qnl::backend {

class EventHub {
 public:
  explicit EventHub(RunStore& runs) : runs_(runs) {}

  // Stores the event (status "running") and wakes the run's readers.
  Result<StoredEvent> publish(std::string_view run_id, std::string_view stage,
                              std::string_view event, const nlohmann::ordered_json& data);

  // Stores the run's final state and its "job_finished" event (stage "finish") and wakes readers.
  Result<StoredEvent> finish(std::string_view run_id, RunState state,
                             const std::optional<std::string>& failure,
                             const nlohmann::ordered_json& data);

  // Blocks until the run has an event after `after`, the timeout passes, or shutdown();
  // true when something may be new.
  bool wait_for_news(const std::string& run_id, int64_t after, std::chrono::milliseconds timeout);

  // Wakes every waiting reader for good: streams end when the service stops.
  void shutdown();
  bool shutting_down() const;

  RunStore& store() { return runs_; }

 private:
  void announce(std::string_view run_id, int64_t seq);

  RunStore& runs_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int64_t, std::less<>> latest_;
  bool shutdown_ = false;
};

}  // namespace qnl::backend
