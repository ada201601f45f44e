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

// Raised by a stage to say the run was cancelled (the service is stopping).
inline constexpr std::string_view kCancelledReason = "the service stopped during the run";

// What a stage sees: the run, the shared service, the way to report, and the stop flag.
struct StageContext {
  const RunRecord& run;
  ServiceContext& service;
  const std::atomic<bool>& cancelled;
  // The curated run this run produced (its id, for CuratedStore); set by the curate stage.
  std::optional<std::string> curated_run;

  // Persists and announces one event of `stage` with `data`.
  Status emit(std::string_view stage, std::string_view event,
              const nlohmann::ordered_json& data) const;
  // Waits for `delay`, waking early on cancellation; false when the run was cancelled.
  bool pause(std::chrono::milliseconds delay) const;
};

// A stage plugged into the pipeline after curation. It reads the curated examples of
// `context.curated_run` from CuratedStore, emits its own events (for training: stage "train",
// "mlx_train_starting", "mlx_step", "mlx_train_completed"), writes its audit lines, and fails
// with a message that becomes the run's failure reason. Cancellation: return an error when
// `context.cancelled` turns true.
using RunStage = std::function<Status(StageContext& context)>;

// Stages provided from outside the core pipeline; empty ones are skipped.
struct PipelineHooks {
  RunStage train;
};

// Runs every stage of `run` and always ends it: "job_finished" with status "completed" when
// every stage succeeded, else "failed" with the reason, which also goes to the audit log.
void execute_run(const RunRecord& run, ServiceContext& service, const PipelineHooks& hooks,
                 const std::atomic<bool>& cancelled);

// Ends every run left "running" by a previous process: marked failed, reason in the audit
// log, "job_finished" failed appended. Returns how many there were.
Result<size_t> fail_interrupted_runs(ServiceContext& service);

}  // namespace qnl::backend
