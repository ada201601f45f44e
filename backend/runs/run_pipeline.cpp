/*
 * Takes one run from its record to a stored end. `execute_run` audits the start, `run_stages` goes
 * through ingest, curate and the optional train hook, and the outcome decides between completed,
 * stopped and failed. The stages share a StageContext, through which they publish events and see
 * the stop request. A stage fails by returning an error; `run_stages` adds the stage name and
 * leaves the ending to `execute_run`. `fail_interrupted_runs` gives the failed ending to runs
 * still recorded as running.
 */
#include "runs/run_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "curate/curation.h"
#include "curate/style_profile.h"

namespace qnl::backend {
namespace {

// The stage a failure happened in, for the audit log and the final event.
struct StageFailure {
  // Empty when no stage can be named; the events and audit lines then carry no "stage" field.
  std::string stage;
  // Used only when the run was not asked to stop; otherwise the stop's own text takes its place.
  std::string reason;
};

// Waits out the configured stage delay, waking early on a stop request.
bool pause_before_stage(const StageContext& context) {
  // With a delay of 0 this is still a stop check, because `pause` skips its loop and returns
  // whether the run may go on.
  return context.pause(context.service.options.stage_delay);
}

// Folds ids into inclusive [first, last] pairs: 3, 4, 5, 9 becomes [[3,5],[9,9]]. The ids must be
// ascending and free of duplicates, since a repeated id would open a second range.
nlohmann::ordered_json id_ranges_json(const std::vector<int64_t>& ids) {
  nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
  for (int64_t id : ids) {
    if (!ranges.empty() && ranges.back()[1].get<int64_t>() + 1 == id) {
      ranges.back()[1] = id;
    } else {
      ranges.push_back({id, id});
    }
  }
  return ranges;
}

Result<std::vector<StoredItem>> run_ingest_stage(StageContext& context) {
  ServiceContext& service = context.service;
  // The watermark was fixed when the run was created, so items stored later do not change what
  // this run reads.
  auto items = service.items->items_up_to(context.run.user_id, context.run.item_watermark);
  if (!items) return std::move(items).error();
  if (items->empty())
    return Error::internal("no items are stored for this user yet; connect a source first");

  std::map<std::string, int64_t> per_kind;
  std::map<int64_t, int64_t> per_upload;
  for (const auto& item : *items) {
    // An uploaded item counts under its upload and not under its kind, so no item is counted
    // twice.
    if (item.upload_id) {
      ++per_upload[*item.upload_id];
    } else {
      ++per_kind[item.kind];
    }
  }
  for (const auto& [kind, count] : per_kind) {
    if (auto sent =
            context.emit("ingest", "items_pushed_via_native", {{"items", count}, {"kind", kind}});
        !sent) {
      return std::move(sent).error();
    }
  }
  if (!per_upload.empty()) {
    auto uploads = service.items->uploads(context.run.user_id);
    if (!uploads) return std::move(uploads).error();
    for (const auto& upload : *uploads) {
      const auto found = per_upload.find(upload.id);
      // Uploads with no item among those read get no event.
      if (found == per_upload.end()) continue;
      if (auto sent = context.emit(
              "ingest", "source_uploaded",
              {{"items", found->second}, {"filename", upload.filename}, {"kind", kUploadKind}});
          !sent) {
        return std::move(sent).error();
      }
    }
  }
  // All uploads together count as one kind: items of two other kinds plus three uploads give
  // "kinds" 3.
  if (auto sent = context.emit(
          "ingest", "ingest_completed",
          {{"items", items->size()}, {"kinds", per_kind.size() + (per_upload.empty() ? 0 : 1)}});
      !sent) {
    return std::move(sent).error();
  }
  return items;
}

Status run_curate_stage(StageContext& context, const std::vector<StoredItem>& items) {
  if (auto sent = context.emit("curate", "curate_started", nlohmann::ordered_json::object()); !sent)
    return sent;
  auto curated =
      curate_items(items, [&](std::string_view event, const nlohmann::ordered_json& data) {
        // Each event that curation reports is also a stop check; once a stop is requested, the
        // callback returns the stop's text as an error and publishes nothing.
        if (context.stop.requested())
          return Status(Error::internal(stop_failure_text(context.stop.reason())));
        return context.emit("curate", event, data);
      });
  if (!curated) return std::move(curated).error();
  const std::string profile = style_profile_json(curated->profile).dump();
  if (auto saved = context.service.curated->save(context.run.id, context.run.user_id,
                                                 curated->examples, profile);
      !saved) {
    return saved;
  }
  // Set only after the save succeeded, so a later stage that finds an id here can read the
  // examples stored under it.
  context.curated_run = context.run.id;
  const auto& c = curated->counts;
  // Several examples may use the same item. Sorting and removing duplicates gives `id_ranges_json`
  // the order it needs: examples over {4,5} and {5,6} become 4, 5, 6 and then [[4,6]].
  std::vector<int64_t> used;
  for (const auto& example : curated->examples)
    used.insert(used.end(), example.item_ids.begin(), example.item_ids.end());
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  if (auto audited = context.service.audit->append(context.run.user_id, "curated",
                                                   {{"job_id", context.run.id},
                                                    {"items_read", items.size()},
                                                    {"input_conversations", c.input_conversations},
                                                    {"output_completions", c.output_completions},
                                                    {"dropped_short", c.dropped_short},
                                                    {"dropped_duplicate", c.dropped_duplicate},
                                                    {"redacted_severe", c.redacted_severe},
                                                    {"excluded_sensitive", c.excluded_sensitive},
                                                    {"superseded_items", c.superseded_items},
                                                    {"item_id_ranges", id_ranges_json(used)}});
      !audited) {
    return audited;
  }
  return context.emit("curate", "curate_completed", curate_completed_data(*curated));
}

// Runs the stages in order; the first failure stops them. A run asked to stop fails with the
// stop's reason, whichever stage noticed it.
std::optional<StageFailure> run_stages(StageContext& context, const PipelineHooks& hooks) {
  auto stopped = [&](std::string stage) {
    return StageFailure{std::move(stage), stop_failure_text(context.stop.reason())};
  };
  // A stop before ingest names no stage, while the later pauses name the stage that was about to
  // begin.
  if (!pause_before_stage(context)) return stopped("");
  auto items = run_ingest_stage(context);
  if (!items) return StageFailure{"ingest", items.error().message};
  if (!pause_before_stage(context)) return stopped("curate");
  if (auto curated = run_curate_stage(context, *items); !curated)
    return StageFailure{"curate", curated.error().message};
  // Training reads the saved examples, so the items can go before it starts. `clear` alone would
  // keep the vector's storage; `shrink_to_fit` asks for it back.
  items->clear();
  items->shrink_to_fit();
  if (hooks.train) {
    if (!pause_before_stage(context)) return stopped("train");
    if (auto trained = hooks.train(context); !trained)
      return StageFailure{"train", trained.error().message};
  }
  // Catches a stop that came while the last stage was finishing successfully; the run then ends as
  // stopped, not completed.
  if (context.stop.requested()) return stopped("");
  return std::nullopt;
}

Status end_run_failed(ServiceContext& service, const RunRecord& run, const std::string& stage,
                      const std::string& reason) {
  nlohmann::ordered_json fields = {{"job_id", run.id}, {"reason", reason}};
  if (!stage.empty()) fields["stage"] = stage;
  // The audit line comes first: the train page's failure hint sends the user to it.
  auto audited = service.audit->append(run.user_id, "run_failed", fields);
  // Runs even when the audit line could not be written, so that the run does not stay recorded as
  // running. If both fail, the caller gets the error from `finish`.
  auto finished = service.events->finish(run.id, RunState::failed, reason, fields);
  if (!finished) return std::move(finished).error();
  return audited;
}

// Ends a run that was asked to stop: "job_finished" with status "stopped" and the reason's
// name, the text in the run record, and a "run_stopped" audit line naming the reason.
Status end_run_stopped(ServiceContext& service, const RunRecord& run, const std::string& stage,
                       StopReason stop) {
  nlohmann::ordered_json fields = {
      {"job_id", run.id}, {"reason", stop_reason_name(stop)}, {"message", stop_failure_text(stop)}};
  if (!stage.empty()) fields["stage"] = stage;
  auto audited = service.audit->append(run.user_id, "run_stopped", fields);
  // As in `end_run_failed`, a failed audit line does not keep the run from being ended.
  auto finished =
      service.events->finish(run.id, RunState::stopped, stop_failure_text(stop), fields);
  if (!finished) return std::move(finished).error();
  return audited;
}

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  // Without a default label, compilers that check enum switches can point out a reason added later
  // but not named here.
  switch (reason) {
    case StopReason::user: return "user";
    case StopReason::deletion: return "deletion";
    case StopReason::shutdown: return "shutdown";
    case StopReason::none: break;
  }
  return "";
}

std::string stop_failure_text(StopReason reason) {
  switch (reason) {
    case StopReason::user: return "stopped at the user's request";
    case StopReason::deletion:
      return "stopped: some of this user's data was deleted during the run";
    case StopReason::shutdown:
    // `none` shares the shutdown text, so the result is never empty.
    case StopReason::none: break;
  }
  return "the service stopped during the run";
}

Status StageContext::emit(std::string_view stage, std::string_view event,
                          const nlohmann::ordered_json& data) const {
  auto stored = service.events->publish(run.id, stage, event, data);
  if (!stored) return std::move(stored).error();
  return Ok{};
}

// Sleeps in slices of at most 20 ms, so a stop is noticed about that soon: a delay of 50 ms
// becomes roughly 20, 20 and 10. The steady clock keeps changes of the system time from stretching
// or cutting the wait.
bool StageContext::pause(std::chrono::milliseconds delay) const {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.requested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  // Covers a stop requested during the last slice, and the case where the delay was zero.
  return !stop.requested();
}

void execute_run(const RunRecord& run, ServiceContext& service, const PipelineHooks& hooks,
                 const RunStop& stop) {
  // Holds references to `run`, `service` and `stop`, so all three must outlive this call.
  StageContext context{run, service, stop, std::nullopt};
  (void)service.audit->append(run.user_id, "run_started",
                              {{"job_id", run.id},
                               {"item_watermark", run.item_watermark},
                               {"skip_eval", run.options.skip_eval},
                               {"skip_deploy", run.options.skip_deploy}});
  auto failure = run_stages(context, hooks);
  // The stop is consulted only when the stages failed. One that arrives after the last check in
  // `run_stages` leaves the run completed, while a stage's own error is reported as a stop if one
  // was requested by then.
  if (failure) {
    // Whatever a stage said on its way out, a stopped run ends with why it was stopped.
    if (stop.requested()) {
      (void)end_run_stopped(service, run, failure->stage, stop.reason());
    } else {
      (void)end_run_failed(service, run, failure->stage, failure->reason);
    }
    return;
  }
  (void)service.audit->append(run.user_id, "run_completed", {{"job_id", run.id}});
  (void)service.events->finish(run.id, RunState::completed, std::nullopt,
                               nlohmann::ordered_json::object());
}

// Must run before this process starts runs of its own, because it cannot tell a live run from one
// left behind.
Result<size_t> fail_interrupted_runs(ServiceContext& service) {
  auto running = service.runs->running();
  if (!running) return std::move(running).error();
  for (const auto& run : *running) {
    if (auto ended = end_run_failed(service, run, "",
                                    "interrupted: the service stopped before the run finished");
        !ended) {
      // The runs after this one stay recorded as running, so a later call can still end them.
      return std::move(ended).error();
    }
  }
  return running->size();
}

}  // namespace qnl::backend
