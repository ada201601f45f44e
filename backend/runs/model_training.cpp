/*
 * Turns a run's curated examples and the user's edited eval responses into a personal model.
 * run_train_stage() gathers the data and lets choose_engine() pick between the n-gram engine and
 * the language model. It then trains the n-gram model in either case, because its held-out split
 * also decides which pairs train_lora() must leave out. The results are installed with a record of
 * where they came from, then audited and announced. Stop requests and failed event writes are
 * noted inside the callbacks and turned into errors once the training or download call has
 * returned.
 */
#include "runs/model_training.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "model/engine.h"
#include "shared/source_facts.h"
#include "storage/time_text.h"

namespace qnl::backend {
namespace {

// Held-out situations kept in the record for the eval page.
constexpr size_t kHeldOutKept = 64;
// The kind of an example taken from an edited eval response.
constexpr std::string_view kEditedKind = "edited";

// What the run ingested, per kind, as its ingest events said, and its curation counts.
struct RunFigures {
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  int64_t items_read = 0;
  nlohmann::ordered_json curation = nlohmann::ordered_json::object();
};

// Reads the run's events in pages of 512, each starting after the last sequence number seen, until
// a page comes back empty. With 600 events that is a page of 512, one of 88 and an empty one.
Result<RunFigures> run_figures(const StageContext& context) {
  RunFigures figures;
  std::map<std::string, int64_t> per_kind;
  int64_t after = 0;
  for (;;) {
    auto events = context.service.runs->events_after(context.run.id, after, 512);
    if (!events) return std::move(events).error();
    if (events->empty()) break;
    for (const auto& event : *events) {
      // Advanced before the event is parsed, so an unreadable one is skipped and not fetched
      // again.
      after = event.seq;
      const auto data = nlohmann::ordered_json::parse(event.data, nullptr, false);
      if (data.is_discarded() || !data.is_object()) continue;
      if (event.event == "items_pushed_via_native" || event.event == "source_uploaded") {
        // A kind may arrive in several events, so its items add up: uploads of 10 and 5 give 15.
        // The total from "ingest_completed" is overwritten instead, so the last such event counts.
        per_kind[data.value("kind", std::string())] += data.value("items", int64_t{0});
      } else if (event.event == "ingest_completed") {
        figures.items_read = data.value("items", int64_t{0});
      } else if (event.event == "curate_completed") {
        for (const char* key :
             {"input_conversations", "output_completions", "dropped_short", "dropped_duplicate",
              "redacted_severe", "excluded_sensitive", "superseded_items"}) {
          // Counts the event does not carry stay absent from the record and are not written as 0.
          if (data.contains(key)) figures.curation[key] = data[key];
        }
      }
    }
  }
  for (const auto& [kind, items] : per_kind)
    figures.sources.push_back({{"kind", kind}, {"items", items}});
  return figures;
}

}  // namespace

bool is_messages_kind(std::string_view kind) {
  return std::ranges::find(source_facts::kConversationKinds, kind) !=
         source_facts::kConversationKinds.end();
}

model::TrainingData training_data_from(const std::vector<CuratedExample>& curated,
                                       std::vector<std::string>* example_kinds) {
  model::TrainingData data;
  for (const auto& example : curated) {
    // A conversation example without context is not standalone writing: it goes on below and
    // becomes an example with an empty situation. Later steps have to allow for that.
    if (example.context.empty() && !is_messages_kind(example.kind)) {
      data.writings.push_back(example.completion);
      continue;
    }
    // The other person's turns since the user last spoke are what the reply answers.
    size_t first = example.context.size();
    while (first > 0 && !example.context[first - 1].is_user) --first;
    std::string situation;
    for (size_t i = first; i < example.context.size(); ++i) {
      if (!situation.empty()) situation += '\n';
      situation += example.context[i].text;
    }
    data.examples.push_back({std::move(situation), example.completion});
    // Pushed together with the example, so that one index fits both lists; writings have no entry
    // here.
    if (example_kinds) example_kinds->push_back(example.kind);
  }
  return data;
}

std::vector<model::Example> edited_examples(const std::vector<EvalJudgment>& judgments) {
  std::vector<model::Example> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& judgment : judgments) {
    if (judgment.verdict != "edit" || !judgment.edited || judgment.prompt.situation.empty())
      continue;
    // The pair is the key: the same edit judged twice counts once, while two different edits of
    // one situation both stay. Since the first occurrence is kept, the order of `judgments`
    // carries over to the result.
    if (!seen.emplace(judgment.prompt.situation, *judgment.edited).second) continue;
    out.push_back({judgment.prompt.situation, *judgment.edited});
  }
  return out;
}

namespace {

// Fewest (message, reply) pairs the language model is trained on; fewer go to the n-gram model.
constexpr size_t kMinLoraPairs = 4;

// How the run makes its model: the engine and, for the language model, the base model on disk.
struct EngineChoice {
  // The defaults are the n-gram answer that fall_back() returns. `base` is set only along with the
  // lora kind, and run_train_stage() relies on that when it dereferences it.
  model::EngineKind kind = model::EngineKind::ngram;
  std::optional<model::BaseModel> base;
};

// The "model" stage: the engine of this run, downloading the base model first when needed.
// Any reason the language model cannot be had is said in one line and the run goes on with the
// n-gram engine; only a stop request or a failed event write fails it.
Result<EngineChoice> choose_engine(StageContext& context, size_t pairs) {
  const ServiceOptions& options = context.service.options;
  const auto fall_back = [&](const std::string& reason) -> Result<EngineChoice> {
    if (auto sent =
            context.emit("model", "engine_selected", {{"engine", "ngram"}, {"reason", reason}});
        !sent) {
      return std::move(sent).error();
    }
    return EngineChoice{};
  };
  // The settings and the pair count are checked before anything touches the base model, so a run
  // that cannot use the language model never starts a download.
  if (options.engine == "ngram") return fall_back("the n-gram engine was chosen in the settings");
  if (pairs < kMinLoraPairs)
    return fall_back("too few replies to messages to train the language model on");
  const std::string& id = options.base_model;
  // Sends "base_model_unavailable" first and then, through fall_back(), "engine_selected" with the
  // same reason, so readers still learn which engine the run uses.
  const auto unavailable = [&](const std::string& reason) -> Result<EngineChoice> {
    if (auto sent =
            context.emit("model", "base_model_unavailable", {{"model", id}, {"reason", reason}});
        !sent) {
      return std::move(sent).error();
    }
    return fall_back(reason);
  };
  if (options.lm_program.empty()) return unavailable("the language model is not installed");
  std::atomic<bool> cancel{false};
  std::atomic<bool> watching{true};
  // The stop request reaches the download through `cancel`, at once.
  std::thread watcher([&] {
    // Looks every 50 ms, so a stop reaches the download within about that time, and the join below
    // waits about as long at most.
    while (watching.load()) {
      if (context.stop.requested()) cancel = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Status emitted = Ok{};
  model::LmSetup setup{options.lm_program, id};
  auto base = model::ensure_base_model(
      setup,
      [&](uint64_t done, uint64_t total) {
        // A failed event write is remembered and silences later progress; the download itself is
        // not cancelled by it, and the error is returned after the join.
        if (emitted) {
          emitted = context.emit("model", "base_model_download",
                                 {{"model", id}, {"bytes_done", done}, {"bytes_total", total}});
        }
      },
      cancel);
  // Has to be cleared before the join, or the watcher would loop forever. The join has to come
  // before any return, since the thread holds references to this function's locals.
  watching = false;
  watcher.join();
  if (!emitted) return std::move(emitted).error();
  // Checked before `base`: a download cancelled by a stop may also come back as an error, and that
  // would otherwise be announced as an unavailable base model and send the run on with the n-gram
  // engine.
  if (context.stop.requested()) return Error::internal(stop_failure_text(context.stop.reason()));
  if (!base) return unavailable(base.error().message);
  if (auto sent =
          context.emit("model", "base_model_ready", {{"model", id}, {"revision", base->revision}});
      !sent) {
    return std::move(sent).error();
  }
  if (auto sent = context.emit("model", "engine_selected", {{"engine", "lora"}}); !sent)
    return std::move(sent).error();
  return EngineChoice{model::EngineKind::lora, std::move(base).value()};
}

// Trains the LoRA adapter on the pairs not held out, into the run's staging folder, with its
// progress as the train stage's events. Fills `lora` with the settings and figures.
Status train_lora(StageContext& context, UserModels& models, const model::BaseModel& base,
                  const model::TrainingData& data, const std::vector<size_t>& held_out,
                  const std::filesystem::path& out, nlohmann::ordered_json& lora) {
  // A mask over the examples, so that the loop below tests each one directly. With 5 examples and
  // {1, 3} held out, the pairs are examples 0, 2 and 4, in their original order.
  std::vector<bool> held(data.examples.size(), false);
  for (size_t index : held_out) held[index] = true;
  std::vector<model::Example> pairs;
  for (size_t i = 0; i < data.examples.size(); ++i) {
    if (!held[i]) pairs.push_back(data.examples[i]);
  }
  model::LoraSettings settings;
  settings.time_budget_seconds =
      static_cast<int>(context.service.options.train_time_budget.count());
  std::atomic<bool> stop{false};
  std::atomic<bool> watching{true};
  // A step may take seconds: the stop request is passed on as soon as it comes.
  std::thread watcher([&] {
    while (watching.load()) {
      if (context.stop.requested()) stop = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Status emitted = Ok{};
  double train_loss = 0.0;
  std::optional<double> val_loss;
  size_t steps = 0;
  // Clears anything already at this path, so the adapter does not mix with files left there
  // before.
  std::filesystem::remove_all(out);
  const Status trained = model::train_adapter(
      model::LmSetup{context.service.options.lm_program, base.id}, base, pairs, settings, out,
      [&](const model::LmTraining& event) {
        // Once a stop is asked, steps the child trained meanwhile are not reported.
        if (!emitted || context.stop.requested()) return;
        // Not every event has to carry a validation loss. The latest one is kept and sent again
        // with later steps, and it is null until the first arrives.
        if (event.val_loss) val_loss = event.val_loss;
        switch (event.kind) {
          case model::LmTraining::Kind::start:
            // The planned number of steps; the done event replaces it with the step actually
            // reached, which is what the record and the audit line show.
            steps = event.steps;
            emitted = context.emit("train", "mlx_train_starting",
                                   {{"iters", event.steps},
                                    {"train_units", pairs.size()},
                                    {"validation_units", held_out.size()},
                                    {"step_seconds", event.step_seconds},
                                    {"seconds_left", event.seconds_left}});
            break;
          case model::LmTraining::Kind::step:
            train_loss = event.train_loss;
            emitted = context.emit("train", "mlx_step",
                                   {{"step", event.step},
                                    {"iter", event.step},
                                    {"iters", event.steps},
                                    {"train_loss", event.train_loss},
                                    {"val_loss", val_loss ? nlohmann::ordered_json(*val_loss)
                                                          : nlohmann::ordered_json()},
                                    {"step_seconds", event.step_seconds},
                                    {"seconds_left", event.seconds_left}});
            // The steps come as fast as the child trains: the pause spaces out what is shown.
            if (emitted) context.pause(context.service.options.step_delay);
            break;
          case model::LmTraining::Kind::done: steps = event.step; break;
        }
      },
      stop);
  // As with the download, the flag goes down first and the thread is joined before its captured
  // locals can go out of scope.
  watching = false;
  watcher.join();
  (void)models;
  // The stop comes first because it can itself make the training fail, and the run should then
  // give the stop as its reason. A failed event write comes next, and only then the trainer's own
  // error.
  if (context.stop.requested()) return Error::internal(stop_failure_text(context.stop.reason()));
  if (!emitted) return emitted;
  if (!trained)
    return Error::internal("training the language model failed: " + trained.error().message);
  // Written only on success, so the caller never sees half-filled figures. `final_train_loss` is
  // that of the last reported step, not an average, and stays 0 if no step was reported.
  lora = {
      {"rank", settings.rank},
      {"alpha", settings.alpha},
      {"dropout", settings.dropout},
      {"learning_rate", settings.learning_rate},
      {"batch", settings.batch},
      {"seq_len", settings.seq_len},
      {"target_modules", {"q_proj", "k_proj", "v_proj", "o_proj"}},
      {"steps", steps},
      {"pairs", pairs.size()},
      {"final_train_loss", train_loss},
      {"final_val_loss", val_loss ? nlohmann::ordered_json(*val_loss) : nlohmann::ordered_json()}};
  return Ok{};
}

}  // namespace

Status run_train_stage(StageContext& context, UserModels& models,
                       const model::Hyperparameters& hyperparameters) {
  if (!context.curated_run) return Error::internal("training: the run has no curated examples");
  auto curated = context.service.curated->examples(*context.curated_run);
  if (!curated) return std::move(curated).error();
  std::vector<std::string> kinds;
  model::TrainingData data = training_data_from(*curated, &kinds);
  // The examples were copied into `data`, so their texts are released before training starts.
  curated->clear();
  // What the user wrote in place of a response is their reply to that situation.
  auto judgments = EvalStore(*context.service.pool).judgments(context.run.user_id);
  if (!judgments) return std::move(judgments).error();
  const auto edited = edited_examples(*judgments);
  // Appended after the curated examples, with a kind for each, so `kinds[index]` still matches
  // `data.examples[index]`.
  for (const auto& example : edited) {
    data.examples.push_back(example);
    kinds.emplace_back(kEditedKind);
  }

  size_t pairs = 0;
  // Examples without a situation do not count as pairs: of 10 examples with 7 empty situations, 3
  // remain, which is below kMinLoraPairs, and the run takes the n-gram engine.
  for (const auto& example : data.examples) pairs += example.situation.empty() ? 0 : 1;
  auto choice = choose_engine(context, pairs);
  if (!choice) return std::move(choice).error();
  const bool lora = choice->kind == model::EngineKind::lora;

  // The n-gram model is trained in every run (in well under a second): it is the model of the
  // n-gram engine, and its held-out split is the eval page's for either engine. Its steps are
  // the train stage's events only when it is the run's engine.
  Status emitted = Ok{};
  model::TrainObserver observer;
  if (!lora) {
    observer.on_start = [&](const model::TrainPlan& plan) {
      emitted = context.emit("train", "mlx_train_starting",
                             {{"iters", plan.iters},
                              {"train_units", plan.train_units},
                              {"validation_units", plan.validation_units},
                              {"train_tokens", plan.train_tokens},
                              {"vocabulary_size", plan.vocabulary_size}});
    };
    observer.on_step = [&](const model::TrainStep& step) {
      // Gives false after a failed event, a stop request or a pause that returned false. Which of
      // these it was is sorted out after train_model() returns.
      if (!emitted || context.stop.requested()) return false;
      emitted = context.emit("train", "mlx_step",
                             {{"step", step.step},
                              {"iter", step.step},
                              {"iters", step.iters},
                              {"train_loss", step.train_loss},
                              {"val_loss", step.val_loss},
                              {"tokens_seen", step.tokens_seen}});
      return emitted.ok() && context.pause(context.service.options.step_delay);
    };
  }
  auto trained = model::train_model(data, hyperparameters, observer);
  // These two checks come before the one on `trained`, so that a training ended by a stop or a
  // failed event is not blamed on too little writing.
  if (context.stop.requested()) return Error::internal(stop_failure_text(context.stop.reason()));
  if (!emitted) return emitted;
  if (!trained) {
    return Error::internal(
        trained.error().message +
        " — connect more of your writing (a few dozen messages or notes) and train again");
  }

  nlohmann::ordered_json lora_record;
  // Stays empty with the n-gram engine; install() receives it as it is, and the cleanup after a
  // failed install tests for it.
  std::filesystem::path adapter;
  if (lora) {
    adapter = models.staging_dir(context.run.user_id, context.run.id);
    // Passes on the n-gram model's held-out indices, so the language model does not train on the
    // situations kept for the eval page.
    auto done = train_lora(context, models, *choice->base, data, trained->held_out_examples,
                           adapter, lora_record);
    if (!done) {
      std::error_code ignored;
      // The error code form does not throw, so a folder that cannot be removed does not hide why
      // the training failed.
      std::filesystem::remove_all(adapter, ignored);
      return done;
    }
  }

  auto figures = run_figures(context);
  if (!figures) return std::move(figures).error();
  nlohmann::ordered_json held_out = nlohmann::ordered_json::array();
  for (size_t index : trained->held_out_examples) {
    // The limit counts entries kept, not examples looked at: those with an empty situation are
    // skipped without using up one of the 64 places.
    if (held_out.size() == kHeldOutKept) break;
    const auto& example = data.examples[index];
    if (example.situation.empty()) continue;
    held_out.push_back(
        {{"situation", example.situation}, {"reply", example.reply}, {"kind", kinds[index]}});
  }
  const model::EngineKind kind = choice->kind;
  nlohmann::ordered_json record = {{"job_id", context.run.id},
                                   {"curated_run", *context.curated_run},
                                   {"trained_at", now_rfc3339()},
                                   {"engine", model::engine_name(kind)},
                                   {"engine_version", model::engine_version(kind)},
                                   {"items_read", figures->items_read},
                                   {"sources", figures->sources},
                                   {"curation", figures->curation},
                                   {"examples", data.examples.size()},
                                   {"writings", data.writings.size()},
                                   {"edited_examples", edited.size()},
                                   {"held_out", std::move(held_out)}};
  if (lora) {
    // Records exactly which base weights the adapter was trained on, by id, revision, folder and
    // hash.
    record["base_model"] = {{"id", choice->base->id},
                            {"revision", choice->base->revision},
                            {"dir", choice->base->dir.string()},
                            {"sha256", model::weights_sha256(choice->base->dir)}};
    record["lora"] = lora_record;
  }
  const model::ModelCard card = model::model_card(trained->model);
  // The audit line and the completed event follow only once this has succeeded, so neither reports
  // a model that was not installed.
  if (auto installed = models.install(context.run.user_id, trained->model, record, adapter);
      !installed) {
    std::error_code ignored;
    if (!adapter.empty()) std::filesystem::remove_all(adapter, ignored);
    return installed;
  }
  const double train_loss =
      lora ? lora_record.value("final_train_loss", 0.0) : trained->final_train_loss;
  // A JSON value and not a number, because the language model may have reported no validation
  // loss; null then goes into the audit line and the final event.
  const nlohmann::ordered_json val_loss =
      lora ? lora_record.value("final_val_loss", nlohmann::ordered_json())
           : nlohmann::ordered_json(trained->final_val_loss);
  // The unit, token and vocabulary counts come from the n-gram model's card whichever engine ran.
  // The steps and losses are those of the engine chosen, and the base model is named only for the
  // language model.
  nlohmann::ordered_json audited = {
      {"job_id", context.run.id},
      {"engine", model::engine_name(kind)},
      {"examples", data.examples.size()},
      {"edited_examples", edited.size()},
      {"writings", data.writings.size()},
      {"iters", lora ? lora_record.value("steps", uint64_t{0}) : card.iters},
      {"train_units", card.train_units},
      {"validation_units", card.validation_units},
      {"train_tokens", card.train_tokens},
      {"vocabulary_size", card.vocabulary_size},
      {"final_train_loss", train_loss},
      {"final_val_loss", val_loss}};
  if (lora) audited["base_model"] = choice->base->id;
  if (auto written = context.service.audit->append(context.run.user_id, "trained", audited);
      !written) {
    return written;
  }
  return context.emit("train", "mlx_train_completed",
                      {{"train_loss", train_loss}, {"val_loss", val_loss}});
}

}  // namespace qnl::backend
