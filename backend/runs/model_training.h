// The run's "train" stage: the user's personal model trained from the run's curated
// examples, with its progress as run events, saved as the user's current model.
#pragma once

#include <nlohmann/json.hpp>

#include "model/personal_model.h"
#include "runs/run_pipeline.h"
#include "storage/eval_store.h"
#include "storage/user_models.h"

namespace qnl::backend {

// Batch kinds whose examples are replies to messages someone sent the user.
bool is_messages_kind(std::string_view kind);

// The model's training data from curated examples: replies with a context become examples
// (the situation is the other person's turns after the user's last one), standalone writing
// becomes writings. `example_kinds` receives the kind of each example.
model::TrainingData training_data_from(const std::vector<CuratedExample>& curated,
                                       std::vector<std::string>* example_kinds = nullptr);

// The responses the user edited on the eval page, as their own replies to those situations:
// each distinct (situation, edited text) once, oldest first.
std::vector<model::Example> edited_examples(const std::vector<EvalJudgment>& judgments);

// Trains on `context.curated_run` and the user's edited eval responses. First the "model" stage
// picks the engine: the language model when its base model is on disk or can be fetched
// ("base_model_download" {model, bytes_done, bytes_total}, "base_model_ready" {model, revision}),
// else the n-gram model with the reason ("base_model_unavailable" {model, reason}); then
// "engine_selected" {engine, reason?}. Then the train stage emits "mlx_train_starting" {iters,
// step_seconds?, seconds_left?}, one "mlx_step" {step, iter, iters, train_loss, val_loss,
// seconds_left?} per step and "mlx_train_completed" {train_loss, val_loss}. Those three names come
// from an earlier trainer and stay: they are the pages' contract, whatever the engine. Installs the
// model as the user's current one and writes a "trained" audit line. Fails with a reason for the
// run when there is too little to learn from or training fails; the previous model then stays.
Status run_train_stage(StageContext& context, UserModels& models,
                       const model::Hyperparameters& hyperparameters);

}  // namespace qnl::backend
