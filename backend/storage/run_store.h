// Runs and their persisted event history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"

namespace qnl::backend {

enum class RunState { running, completed, failed, stopped };

// "running", "completed", "failed" or "stopped".
std::string_view run_state_name(RunState state);

struct RunOptions {
  bool skip_eval = false;
  bool skip_deploy = false;
};

struct RunRecord {
  std::string id;
  std::string user_id;
  RunState state = RunState::running;
  RunOptions options;
  int64_t item_watermark = 0;  // the newest item id the run reads
  std::string created_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> failure;
};

// One stored event. `data` is JSON object text.
struct StoredEvent {
  int64_t seq = 0;
  std::string stage;
  std::string event;
  std::string status;
  std::string timestamp;
  std::string data;
};

// The event's wire JSON: {"job_id","seq","stage","event","status","timestamp","data"}.
std::string event_json(std::string_view run_id, const StoredEvent& event);

class RunStore {
 public:
  explicit RunStore(ConnectionPool& pool) : pool_(pool) {}

  // Records a new run in state running.
  Result<RunRecord> create(std::string_view user, std::string_view run_id, RunOptions options,
                           int64_t item_watermark);

  // The run with this id belonging to this user, or nullopt.
  Result<std::optional<RunRecord>> find(std::string_view user, std::string_view run_id);

  // The run with this id whoever it belongs to, or nullopt.
  Result<std::optional<RunRecord>> find_by_id(std::string_view run_id);

  // The user's most recent run, or nullopt.
  Result<std::optional<RunRecord>> latest(std::string_view user);

  // Every run still marked running (after a crash these were interrupted).
  Result<std::vector<RunRecord>> running();

  // Appends an event with the next sequence number and the current time; returns it.
  Result<StoredEvent> append_event(std::string_view run_id, std::string_view stage,
                                   std::string_view event, std::string_view status,
                                   std::string_view data_json);

  // Events with a sequence number above `after`, in order, at most `limit`.
  Result<std::vector<StoredEvent>> events_after(std::string_view run_id, int64_t after,
                                                int64_t limit);

  // Marks the run finished with its final state and, for failures, the reason, and appends
  // its last event, in one transaction: a run is never finished without that event.
  Result<StoredEvent> finish(std::string_view run_id, RunState state,
                             const std::optional<std::string>& failure, std::string_view stage,
                             std::string_view event, std::string_view data_json);

 private:
  ConnectionPool& pool_;
};

}  // namespace qnl::backend
