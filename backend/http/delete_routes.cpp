/*
 * Handles the HTTP deletions of one source kind, one run or a whole user. The handlers share one
 * Deleter, which the registered routes keep alive, and answer with the removed counts as JSON. For
 * a kind or a run, stored data is erased first, then the current model is dropped if an erased run
 * trained it, and then training may start again on the remaining items; deleting a user starts
 * none. Source and user deletions stop the user's runs before erasing, while a run deletion is
 * answered 409 when that run is still going.
 */
#include "http/delete_routes.h"

#include <algorithm>

#include "http/json_reply.h"
#include "http/route_params.h"
#include "storage/erase_store.h"

namespace qnl::backend {
namespace {

using json = nlohmann::ordered_json;

// Longest source kind accepted in a path (item batches allow no longer).
constexpr size_t kMaxKindBytes = 64;

// State shared by the three handlers. `service` and `runs` are plain references, so both must
// outlive the server's routes; `models` is held by shared ownership.
struct Deleter {
  ServiceContext& service;
  RunManager& runs;
  std::shared_ptr<PersonalModels> models;
  EraseStore erase;
};

// Letters and digits are compared by ASCII range, so the locale has no say and bytes of multi-byte
// characters are refused. An empty kind or one of 65 bytes fails too.
bool is_valid_kind(std::string_view kind) {
  if (kind.empty() || kind.size() > kMaxKindBytes) return false;
  return std::all_of(kind.begin(), kind.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// `model_bytes` is added to the bytes erased from storage: 1000 erased and a 200-byte model are
// reported as 1200. Deleting a user passes model and file bytes together.
json removed_json(const ErasedCounts& counts, int64_t model_bytes) {
  return {{"items", counts.items},
          {"bytes", counts.bytes + model_bytes},
          {"uploads", counts.uploads},
          {"runs", counts.runs},
          {"events", counts.events},
          {"curated_examples", counts.curated_examples},
          {"style_profiles", counts.style_profiles},
          {"eval_prompts", counts.eval_prompts},
          {"judgments", counts.judgments}};
}

// Removes the current model when one of `runs` trained it (or its files are unreadable).
Result<std::optional<int64_t>> drop_model_of(Deleter& d, const std::string& user,
                                             const std::vector<std::string>& runs) {
  // The returned optional keeps two outcomes apart that a byte count could not: nullopt means no
  // model was removed, while a value, even 0, means one was. Handlers derive `model_removed` from
  // it.
  const auto job = current_model_job(*d.models, user);
  if (!job) return std::optional<int64_t>();
  // An empty job id falls through to removal, since nothing then shows that the model is unrelated
  // to the erased runs. With `runs` {a, b}, a model trained by b is removed and one trained by c
  // stays.
  if (!job->empty() && std::find(runs.begin(), runs.end(), *job) == runs.end())
    return std::optional<int64_t>();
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

void delete_source(const httplib::Request& req, httplib::Response& res, Deleter& d) {
  const auto user = user_param(req, res);
  if (!user) return;
  const std::string kind = req.matches.size() > 2 ? req.matches[2].str() : std::string();
  if (!is_valid_kind(kind)) return reply_error(res, 404, "no items of this kind are stored");
  // A run reading these items must not go on to train on them.
  const auto stopped = d.runs.stop_user_runs(*user);
  auto erased = d.erase.erase_kind(*user, kind);
  if (!erased) return reply_internal(res, erased.error());
  if (erased->items == 0) {
    if (!stopped.empty()) {
      // Stopped for nothing: pick up again where the user was.
      auto job = retrain(d, *user);
      // The restarted job's id is not reported; the answer stays 404 unless the restart itself
      // fails.
      if (!job) return reply_internal(res, job.error());
    }
    return reply_error(res, 404, "no items of this kind are stored");
  }
  auto model = drop_model_of(d, *user, erased->run_ids);
  if (!model) return reply_internal(res, model.error());
  // Done even when the model stayed, unlike in delete_run: a run may have been stopped above, and
  // the stored items have changed.
  auto job = retrain(d, *user);
  if (!job) return reply_internal(res, job.error());
  const int64_t model_bytes = model->value_or(0);
  (void)d.service.audit->append(*user, "source_deleted",
                                {{"kind", kind},
                                 {"items", erased->items},
                                 {"bytes", erased->bytes + model_bytes},
                                 {"uploads", erased->uploads},
                                 {"runs_removed", ids_json(erased->run_ids)},
                                 {"runs_stopped", ids_json(stopped)},
                                 {"model_removed", model->has_value()},
                                 {"retrain_job_id", *job}});
  reply_json(res, 200,
             {{"kind", kind},
              {"removed", removed_json(*erased, model_bytes)},
              {"model_removed", model->has_value()},
              {"job_id", *job}});
}

void delete_run(const httplib::Request& req, httplib::Response& res, Deleter& d) {
  const auto user = user_param(req, res);
  if (!user) return;
  const auto run_id = job_param(req, res, 2);
  if (!run_id) return;
  ErasedCounts counts;
  // Two layers of outcome: a failed Result is an internal error, while a value tells whether the
  // run could be erased, is still going or does not exist. `counts` is an output argument.
  auto refusal = d.erase.erase_run(*user, *run_id, counts);
  if (!refusal) return reply_internal(res, refusal.error());
  if (*refusal == RunEraseRefusal::running) {
    return reply_error(res, 409, "this run is still going; wait for it to finish",
                       {{"job_id", *run_id}});
  }
  if (*refusal == RunEraseRefusal::not_found) return reply_error(res, 404, "no such run");
  auto model = drop_model_of(d, *user, counts.run_ids);
  if (!model) return reply_internal(res, model.error());
  // Only the current model's run leaves the user without one; retrain on what is stored.
  json job = nullptr;
  if (model->has_value()) {
    auto started = retrain(d, *user);
    if (!started) return reply_internal(res, started.error());
    job = *started;
  }
  const int64_t model_bytes = model->value_or(0);
  (void)d.service.audit->append(*user, "run_deleted",
                                {{"job_id", *run_id},
                                 {"events", counts.events},
                                 {"curated_examples", counts.curated_examples},
                                 {"eval_prompts", counts.eval_prompts},
                                 {"judgments", counts.judgments},
                                 {"bytes", model_bytes},
                                 {"model_removed", model->has_value()},
                                 {"retrain_job_id", job}});
  reply_json(res, 200,
             {{"job_id", *run_id},
              {"removed", removed_json(counts, model_bytes)},
              {"model_removed", model->has_value()},
              {"retrain_job_id", job}});
}

void delete_user(const httplib::Request& req, httplib::Response& res, Deleter& d) {
  const auto user = user_param(req, res);
  if (!user) return;
  const auto stopped = d.runs.stop_user_runs(*user);
  auto erased = d.erase.erase_user(*user);
  if (!erased) return reply_internal(res, erased.error());
  std::error_code error;
  // A leftover audit directory counts as stored data, so a user with nothing else is still
  // deleted. The error_code overload does not throw; a failed lookup reads as absent.
  if (erased->items == 0 && erased->runs == 0 && erased->eval_prompts == 0 &&
      !std::filesystem::exists(d.service.audit->user_dir(*user), error)) {
    return reply_error(res, 404, "nothing is stored for this user");
  }
  auto model = remove_model(*d.models, *user);
  if (!model) return reply_internal(res, model.error());
  int64_t file_bytes = 0;
  if (auto removed = d.service.audit->remove_user_dir(*user, file_bytes); !removed) {
    return reply_internal(res, removed.error());
  }
  // With a 200-byte model, 50 bytes of files and 1000 bytes erased from storage, this is 250, and
  // both the reply and the audit line report 1250.
  const int64_t bytes = *model + file_bytes;
  json removed = removed_json(*erased, bytes);
  // The one line left of this user: that it was deleted, and when (the line's time).
  (void)d.service.audit->append_service("user_deleted", {{"user_id", *user},
                                                         {"items", erased->items},
                                                         {"runs", erased->runs},
                                                         {"bytes", erased->bytes + bytes}});
  reply_json(res, 200,
             {{"user_id", *user}, {"removed", removed}, {"runs_stopped", stopped.size()}});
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

}  // namespace qnl::backend
