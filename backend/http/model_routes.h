// Where the personal model plugs into the service: its routes (eval prompts and judgments,
// the first-meeting opening line, chat, export) and the run's "train" stage.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runs/run_pipeline.h"
#include "runs/service_context.h"

namespace qnl::backend {

// What the model's routes and train stage share: the users' loaded models and the eval store.
class PersonalModels;

// Prepares the model's storage (its tables) for `service`, which must outlive the result.
Result<std::shared_ptr<PersonalModels>> open_personal_models(ServiceContext& service);

// Starts loading the language model that answers for `user`, if any, without waiting for it.
void load_model_of(PersonalModels& models, const std::string& user);

// GET  /v1/users/{id}/eval/prompts        held-out situations with the model's responses
// POST /v1/users/{id}/eval/judgments      {promptId, verdict, reason?}
// GET  /v1/users/{id}/first-meeting/opening
// POST /v1/users/{id}/chat                {id, messages, trigger}; a stream of chunks
// GET  /v1/models/{id}/export             personal_model_bundle.zip; {id} is the user id
// Without a trained model each answers 404 with a JSON error.
void register_model_routes(httplib::Server& server, const std::shared_ptr<PersonalModels>& models);

// The run that trained the user's current model, nullopt when none is installed, or an
// empty text when its files cannot be read or only some of them are there.
std::optional<std::string> current_model_job(PersonalModels& models, std::string_view user);

// The user's current model for the status: {"engine", "base_model"? (hub id), "trained_at",
// "job_id"}, or null when there is none (or it cannot be read).
nlohmann::ordered_json model_summary(PersonalModels& models, std::string_view user);

// Removes the user's model (file, record, loaded copy): the routes above answer 404 until a
// new run installs one. Returns the bytes of the files removed.
Result<int64_t> remove_model(PersonalModels& models, std::string_view user);

// The "train" stage: trains the user's model from the run's curated examples.
PipelineHooks model_pipeline_hooks(const std::shared_ptr<PersonalModels>& models);

}  // namespace qnl::backend
