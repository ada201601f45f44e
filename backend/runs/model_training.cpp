#include "runs/model_training.h"

#include <algorithm>
#include <map>
#include <set>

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

Result<RunFigures> run_figures(const StageContext& context) {
  RunFigures figures;
  std::map<std::string, int64_t> per_kind;
  int64_t after = 0;
  for (;;) {
    auto events = context.service.runs->events_after(context.run.id, after, 512);
    if (!events) return std::move(events).error();
    if (events->empty()) break;
    for (const auto& event : *events) {
      after = event.seq;
      const auto data = nlohmann::ordered_json::parse(event.data, nullptr, false);
      if (data.is_discarded() || !data.is_object()) continue;
      if (event.event == "items_pushed_via_native" || event.event == "source_uploaded") {
        per_kind[data.value("kind", std::string())] += data.value("items", int64_t{0});
      } else if (event.event == "ingest_completed") {
        figures.items_read = data.value("items", int64_t{0});
      } else if (event.event == "curate_completed") {
        for (const char* key :
             {"input_conversations", "output_completions", "dropped_short", "dropped_duplicate",
              "redacted_severe", "excluded_sensitive", "superseded_items"}) {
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
    if (!seen.emplace(judgment.prompt.situation, *judgment.edited).second) continue;
    out.push_back({judgment.prompt.situation, *judgment.edited});
  }
  return out;
}

Status run_train_stage(StageContext& context, UserModels& models,
                       const model::Hyperparameters& hyperparameters) {
  if (!context.curated_run) return Error::internal("training: the run has no curated examples");
  auto curated = context.service.curated->examples(*context.curated_run);
  if (!curated) return std::move(curated).error();
  std::vector<std::string> kinds;
  model::TrainingData data = training_data_from(*curated, &kinds);
  curated->clear();
  // What the user wrote in place of a response is their reply to that situation.
  auto judgments = EvalStore(*context.service.pool).judgments(context.run.user_id);
  if (!judgments) return std::move(judgments).error();
  const auto edited = edited_examples(*judgments);
  for (const auto& example : edited) {
    data.examples.push_back(example);
    kinds.emplace_back(kEditedKind);
  }

  Status emitted = Ok{};
  model::TrainObserver observer;
  observer.on_start = [&](const model::TrainPlan& plan) {
    emitted = context.emit("train", "mlx_train_starting",
                           {{"iters", plan.iters},
                            {"train_units", plan.train_units},
                            {"validation_units", plan.validation_units},
                            {"train_tokens", plan.train_tokens},
                            {"vocabulary_size", plan.vocabulary_size}});
  };
  observer.on_step = [&](const model::TrainStep& step) {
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
  auto trained = model::train_model(data, hyperparameters, observer);
  if (context.stop.requested()) return Error::internal(stop_failure_text(context.stop.reason()));
  if (!emitted) return emitted;
  if (!trained) {
    return Error::internal(
        trained.error().message +
        " — connect more of your writing (a few dozen messages or notes) and train again");
  }

  auto figures = run_figures(context);
  if (!figures) return std::move(figures).error();
  nlohmann::ordered_json held_out = nlohmann::ordered_json::array();
  for (size_t index : trained->held_out_examples) {
    if (held_out.size() == kHeldOutKept) break;
    const auto& example = data.examples[index];
    if (example.situation.empty()) continue;
    held_out.push_back(
        {{"situation", example.situation}, {"reply", example.reply}, {"kind", kinds[index]}});
  }
  nlohmann::ordered_json record = {
      {"job_id", context.run.id},         {"curated_run", *context.curated_run},
      {"trained_at", now_rfc3339()},      {"items_read", figures->items_read},
      {"sources", figures->sources},      {"curation", figures->curation},
      {"examples", data.examples.size()}, {"writings", data.writings.size()},
      {"edited_examples", edited.size()}, {"held_out", std::move(held_out)}};
  const model::ModelCard card = model::model_card(trained->model);
  if (auto installed = models.install(context.run.user_id, trained->model, std::move(record));
      !installed) {
    return installed;
  }
  if (auto audited = context.service.audit->append(context.run.user_id, "trained",
                                                   {{"job_id", context.run.id},
                                                    {"examples", data.examples.size()},
                                                    {"edited_examples", edited.size()},
                                                    {"writings", data.writings.size()},
                                                    {"iters", card.iters},
                                                    {"train_units", card.train_units},
                                                    {"validation_units", card.validation_units},
                                                    {"train_tokens", card.train_tokens},
                                                    {"vocabulary_size", card.vocabulary_size},
                                                    {"final_train_loss", trained->final_train_loss},
                                                    {"final_val_loss", trained->final_val_loss}});
      !audited) {
    return audited;
  }
  return context.emit(
      "train", "mlx_train_completed",
      {{"train_loss", trained->final_train_loss}, {"val_loss", trained->final_val_loss}});
}

}  // namespace qnl::backend
