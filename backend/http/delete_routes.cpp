#include "http/delete_routes.h"

#include <algorithm>

#include "http/json_reply.h"
#include "http/route_params.h"
#include "storage/erase_store.h"

namespace qnl::backend {
namespace {

using json = nlohmann::ordered_json;

// State shared by the three handlers. `service` and `runs` are plain references, so both must
// outlive the server's routes; `models` is held by shared ownership.
struct Deleter {
  ServiceContext& service;
  RunManager& runs;
  std::shared_ptr<PersonalModels> models;
  EraseStore erase;
};

json removed_json(const ErasedCounts& counts, int64_t model_bytes) {
  return {{"items", counts.items},
          {"bytes", counts.bytes + model_bytes},
          {"uploads", counts.uploads},
          {"runs", counts.runs},
          {"events", counts.events},
          {"curated_examples", counts.curated_examples},
          {"style_profiles", counts.style_profiles},
          {"eval_prompts", counts.eval_prompts},
          {"judgments", counts.judgments},
          {"chat_messages", counts.chat_messages}};
}

// Removes the current model when one of `runs` trained it, when the run that trained it is no
// longer stored (a deletion cut short removed it), or when its files are unreadable or only
// partly there.
Result<std::optional<int64_t>> drop_model_of(Deleter& d, const std::string& user,
                                             const std::vector<std::string>& runs) {
  const auto job = current_model_job(*d.models, user);
  if (!job) return std::optional<int64_t>();
  bool drop = job->empty() || std::find(runs.begin(), runs.end(), *job) != runs.end();
  if (!drop) {
    auto stored = d.erase.run_exists(*job);
    if (!stored) return std::move(stored).error();
    drop = !*stored;
  }
  if (!drop) return std::optional<int64_t>();
  auto bytes = remove_model(*d.models, user);
  if (!bytes) return std::move(bytes).error();
  return std::optional<int64_t>(*bytes);
}

// Starts a run on what remains when anything does; the new run's id, or null.
Result<json> retrain(Deleter& d, const std::string& user) {
  auto remaining = d.erase.remaining_items(user);
  if (!remaining) return std::move(remaining).error();
  if (*remaining == 0) return json();
  auto started = d.runs.start(user, RunOptions{});
  if (!started) return std::move(started).error();
  // When another run is already going, its id is returned instead of a new one, so the caller gets
  // a job to follow either way.
  if (const auto* run = std::get_if<RunRecord>(&*started)) return json(run->id);
  return json(std::get<RunConflict>(*started).running_job_id);
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
json ids_json(const std::vector<std::string>& ids) {
  json list = json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

// What one deletion did, for its answer and audit line.
struct Deletion {
  ErasedCounts erased;
  std::vector<std::string> stopped;
  std::optional<int64_t> model_bytes;  // set when the model went
  json job;                            // the run started on what remains, or null
};

// The steps of a source deletion; the caller holds the user's lock and has recorded it. Each
// step may be repeated after a crash: what an earlier attempt removed is simply not found.
Result<Deletion> erase_source(Deleter& d, const std::string& user, const std::string& kind,
                              bool redo) {
  Deletion done;
  // A run reading these items must not go on to train on them.
  done.stopped = d.runs.stop_user_runs(user, StopReason::deletion);
  auto erased = d.erase.erase_kind(user, kind);
  if (!erased) return std::move(erased).error();
  done.erased = std::move(erased).value();
  auto model = drop_model_of(d, user, done.erased.run_ids);
  if (!model) return std::move(model).error();
  done.model_bytes = *model;
  // Stopped for nothing, or left without a model: pick up again on what is stored. A redo
  // cannot tell what the killed attempt removed, so it retrains whenever no model is left.
  const bool unmodelled = redo && !current_model_job(*d.models, user);
  if (done.erased.items > 0 || done.model_bytes || !done.stopped.empty() || unmodelled) {
    auto job = retrain(d, user);
    if (!job) return std::move(job).error();
    done.job = std::move(job).value();
  }
  return done;
}

void audit_source_deleted(Deleter& d, const std::string& user, const std::string& kind,
                          const Deletion& done) {
  const int64_t model_bytes = done.model_bytes.value_or(0);
  (void)d.service.audit->append(user, "source_deleted",
                                {{"kind", kind},
                                 {"items", done.erased.items},
                                 {"bytes", done.erased.bytes + model_bytes},
                                 {"uploads", done.erased.uploads},
                                 {"runs_removed", ids_json(done.erased.run_ids)},
                                 {"runs_stopped", ids_json(done.stopped)},
                                 {"model_removed", done.model_bytes.has_value()},
                                 {"retrain_job_id", done.job}});
}

void delete_source(const httplib::Request& req, httplib::Response& res, Deleter& d) {
  const auto user = user_param(req, res);
  if (!user) return;
  const std::string kind = req.matches.size() > 2 ? req.matches[2].str() : std::string();
  if (!is_source_kind(kind)) return reply_error(res, 404, "no items of this kind are stored");
  // One deletion or run start of this user at a time: a second deletion waits for this one's
  // retrain and then stops it, rather than answering with a run that read its items.
  const auto held = d.service.user_locks.hold(*user);
  auto pending = d.erase.record_pending(*user, DeletionScope::source, kind);
  if (!pending) return reply_internal(res, pending.error());
  auto done = erase_source(d, *user, kind, /*redo=*/false);
  if (!done) return reply_internal(res, done.error());
  if (done->erased.items > 0) audit_source_deleted(d, *user, kind, *done);
  if (auto finished = d.erase.finish_pending(*pending); !finished)
    return reply_internal(res, finished.error());
  if (done->erased.items == 0) return reply_error(res, 404, "no items of this kind are stored");
  reply_json(res, 200,
             {{"kind", kind},
              {"removed", removed_json(done->erased, done->model_bytes.value_or(0))},
              {"model_removed", done->model_bytes.has_value()},
              {"job_id", done->job}});
}

// The steps of a run deletion, repeatable like erase_source; `refusal` set when the run is
// unknown or still going (nothing removed then, unless an earlier attempt left a model).
Result<Deletion> erase_one_run(Deleter& d, const std::string& user, const std::string& run_id,
                               std::optional<RunEraseRefusal>& refusal) {
  Deletion done;
  auto refused = d.erase.erase_run(user, run_id, done.erased);
  if (!refused) return std::move(refused).error();
  refusal = *refused;
  if (refusal == RunEraseRefusal::running) return done;
  auto model = drop_model_of(d, user, {run_id});
  if (!model) return std::move(model).error();
  done.model_bytes = *model;
  // Only the current model's run leaves the user without one; retrain on what is stored.
  done.job = nullptr;
  if (done.model_bytes) {
    auto started = retrain(d, user);
    if (!started) return std::move(started).error();
    done.job = std::move(started).value();
  }
  return done;
}

void audit_run_deleted(Deleter& d, const std::string& user, const std::string& run_id,
                       const Deletion& done) {
  (void)d.service.audit->append(user, "run_deleted",
                                {{"job_id", run_id},
                                 {"events", done.erased.events},
                                 {"curated_examples", done.erased.curated_examples},
                                 {"eval_prompts", done.erased.eval_prompts},
                                 {"judgments", done.erased.judgments},
                                 {"bytes", done.model_bytes.value_or(0)},
                                 {"model_removed", done.model_bytes.has_value()},
                                 {"retrain_job_id", done.job}});
}

void delete_run(const httplib::Request& req, httplib::Response& res, Deleter& d) {
  const auto user = user_param(req, res);
  if (!user) return;
  const auto run_id = job_param(req, res, 2);
  if (!run_id) return;
  const auto held = d.service.user_locks.hold(*user);
  auto pending = d.erase.record_pending(*user, DeletionScope::run, *run_id);
  if (!pending) return reply_internal(res, pending.error());
  std::optional<RunEraseRefusal> refusal;
  auto done = erase_one_run(d, *user, *run_id, refusal);
  if (!done) return reply_internal(res, done.error());
  if (!refusal) audit_run_deleted(d, *user, *run_id, *done);
  if (auto finished = d.erase.finish_pending(*pending); !finished)
    return reply_internal(res, finished.error());
  if (refusal == RunEraseRefusal::running) {
    return reply_error(res, 409, "this run is still going; wait for it to finish",
                       {{"job_id", *run_id}});
  }
  if (refusal == RunEraseRefusal::not_found) return reply_error(res, 404, "no such run");
  reply_json(res, 200,
             {{"job_id", *run_id},
              {"removed", removed_json(done->erased, done->model_bytes.value_or(0))},
              {"model_removed", done->model_bytes.has_value()},
              {"retrain_job_id", done->job}});
}

// The steps of deleting everything of a user, repeatable like erase_source. `found` tells
// whether anything of the user was stored.
Result<Deletion> erase_everything(Deleter& d, const std::string& user, bool& found) {
  Deletion done;
  done.stopped = d.runs.stop_user_runs(user, StopReason::deletion);
  auto erased = d.erase.erase_user(user);
  if (!erased) return std::move(erased).error();
  done.erased = std::move(erased).value();
  std::error_code error;
  found = done.erased.items > 0 || done.erased.runs > 0 || done.erased.eval_prompts > 0 ||
          done.erased.chat_messages > 0 ||
          std::filesystem::exists(d.service.audit->user_dir(user), error);
  if (!found) return done;
  auto model = remove_model(*d.models, user);
  if (!model) return std::move(model).error();
  int64_t file_bytes = 0;
  if (auto removed = d.service.audit->remove_user_dir(user, file_bytes); !removed)
    return std::move(removed).error();
  done.model_bytes = *model + file_bytes;
  // The one line left of this user: that it was deleted, and when (the line's time).
  (void)d.service.audit->append_service("user_deleted",
                                        {{"user_id", user},
                                         {"items", done.erased.items},
                                         {"runs", done.erased.runs},
                                         {"bytes", done.erased.bytes + *done.model_bytes}});
  return done;
}

void delete_user(const httplib::Request& req, httplib::Response& res, Deleter& d) {
  const auto user = user_param(req, res);
  if (!user) return;
  // Exports, verdicts and prompts of this user wait, so none writes into the removed folder.
  const auto held = d.service.user_locks.hold(*user);
  auto pending = d.erase.record_pending(*user, DeletionScope::user, "");
  if (!pending) return reply_internal(res, pending.error());
  bool found = false;
  auto done = erase_everything(d, *user, found);
  if (!done) return reply_internal(res, done.error());
  if (auto finished = d.erase.finish_pending(*pending); !finished)
    return reply_internal(res, finished.error());
  if (!found) return reply_error(res, 404, "nothing is stored for this user");
  reply_json(res, 200,
             {{"user_id", *user},
              {"removed", removed_json(done->erased, done->model_bytes.value_or(0))},
              {"runs_stopped", done->stopped.size()}});
}

}  // namespace

void register_delete_routes(httplib::Server& server, ServiceContext& service, RunManager& runs,
                            std::shared_ptr<PersonalModels> models) {
  auto deleter = std::make_shared<Deleter>(
      Deleter{service, runs, std::move(models), EraseStore(*service.pool)});
  // Adapts a handler that takes a Deleter to the two-argument form the server calls. Each lambda
  // holds its own shared_ptr copy, so the Deleter lives as long as a route that uses it.
  auto route = [deleter](void (*handler)(const httplib::Request&, httplib::Response&, Deleter&)) {
    return [deleter, handler](const httplib::Request& req, httplib::Response& res) {
      handler(req, res, *deleter);
    };
  };
  // Each ([^/]+) takes exactly one path segment and the whole path must match, so a path ending in
  // /runs/x cannot reach delete_user. Capture 1 is the user, capture 2 the kind or job.
  server.Delete(R"(/v1/users/([^/]+)/sources/([^/]+))", route(delete_source));
  server.Delete(R"(/v1/users/([^/]+)/runs/([^/]+))", route(delete_run));
  server.Delete(R"(/v1/users/([^/]+))", route(delete_user));
}

Status finish_pending_deletions(ServiceContext& service, RunManager& runs,
                                std::shared_ptr<PersonalModels> models) {
  Deleter d{service, runs, std::move(models), EraseStore(*service.pool)};
  auto pending = d.erase.pending();
  if (!pending) return std::move(pending).error();
  for (const auto& deletion : *pending) {
    const auto held = service.user_locks.hold(deletion.user);
    switch (deletion.scope) {
      case DeletionScope::source: {
        auto done = erase_source(d, deletion.user, deletion.target, /*redo=*/true);
        if (!done) return std::move(done).error();
        if (done->erased.items > 0 || done->model_bytes)
          audit_source_deleted(d, deletion.user, deletion.target, *done);
        break;
      }
      case DeletionScope::run: {
        std::optional<RunEraseRefusal> refusal;
        auto done = erase_one_run(d, deletion.user, deletion.target, refusal);
        if (!done) return std::move(done).error();
        if (!refusal || done->model_bytes)
          audit_run_deleted(d, deletion.user, deletion.target, *done);
        break;
      }
      case DeletionScope::user: {
        bool found = false;
        auto done = erase_everything(d, deletion.user, found);
        if (!done) return std::move(done).error();
        break;
      }
    }
    if (auto finished = d.erase.finish_pending(deletion.id); !finished) return finished;
  }
  // Prompts an older build wrote for a run while a deletion removed it.
  auto orphans = d.erase.erase_orphan_prompts();
  if (!orphans) return std::move(orphans).error();
  return Ok{};
}

}  // namespace qnl::backend
