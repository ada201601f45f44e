// The stages of one run: "ingest" (what is stored), "curate" (examples and the style
// profile), then "train" when a trainer is plugged in, and "job_finished" at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runs/service_context.h"
#include "storage/run_store.h"

namespace qnl::backend {

// Why a run is asked to stop: the user asked, a deletion removes what it reads, or the service
// is stopping. `none` while it may go on.
enum class StopReason { none, user, deletion, shutdown };

// A run's stop request with its reason; the first request wins.
class RunStop {
 public:
  void request(StopReason reason) {
    StopReason none = StopReason::none;
    reason_.compare_exchange_strong(none, reason);
  }
  bool requested() const { return reason_.load() != StopReason::none; }
  StopReason reason() const { return reason_.load(); }

 private:
  std::atomic<StopReason> reason_{StopReason::none};
};

// "user", "deletion" or "shutdown" (for the audit log); "" for none.
std::string_view stop_reason_name(StopReason reason);

// The failure a run stopped for `reason` ends with; for shutdown "the service stopped during
// the run".
std::string stop_failure_text(StopReason reason);

// What a stage sees: the run, the shared service, the way to report, and the stop request.
struct StageContext {
  const RunRecord& run;
  ServiceContext& service;
  const RunStop& stop;
  // The curated run this run produced (its id, for CuratedStore); set by the curate stage.
  std::optional<std::string> curated_run;

  // Persists and announces one event of `stage` with `data`.
  Status emit(std::string_view stage, std::string_view event,
              const nlohmann::ordered_json& data) const;
  // Waits for `delay`, waking early on a stop request; false when the run is to stop.
  bool pause(std::chrono::milliseconds delay) const;
};

// A stage plugged into the pipeline after curation. It reads the curated examples of
// `context.curated_run` from CuratedStore, emits its own events (for training: stage "train",
// "mlx_train_starting", "mlx_step", "mlx_train_completed"), writes its audit lines, and fails
// with a message that becomes the run's failure reason. Stopping: return an error when
// `context.stop.requested()` turns true; the run then ends with the stop's own reason.
using RunStage = std::function<Status(StageContext& context)>;

// Stages provided from outside the core pipeline; empty ones are skipped.
struct PipelineHooks {
  RunStage train;
};

// Runs every stage of `run` and always ends it: "job_finished" with status "completed" when
// every stage succeeded, "stopped" with the stop's reason ({reason: "user" | "deletion" |
// "shutdown", message}) when it was asked to stop, else "failed" with the reason; the end
// also goes to the audit log ("run_completed", "run_stopped", "run_failed").
void execute_run(const RunRecord& run, ServiceContext& service, const PipelineHooks& hooks,
                 const RunStop& stop);

// Ends every run left "running" by a previous process: marked failed, reason in the audit
// log, "job_finished" failed appended. Returns how many there were.
Result<size_t> fail_interrupted_runs(ServiceContext& service);

}  // namespace qnl::backend
