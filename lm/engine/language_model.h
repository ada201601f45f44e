// A base model (optionally with a LoRA adapter folded in) for scoring and generation, and
// LoRA training on it. Free of torch types, so the command line stays cheap to compile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/model_config.h"

namespace qnl::lm {

// Sets how many threads the tensor library (and its BLAS) uses.
void set_compute_threads(int threads);

struct GenerateOptions {
  int max_new = 128;
  double temperature = 0.7;  // 0 = greedy
  double top_p = 0.9;
  double repetition_penalty = 1.1;  // 1 = none; applied to every token of prompt and reply
  std::uint64_t seed = 0;
  std::vector<std::int32_t> stop_ids;  // end-of-turn ids; generation stops on any of them
};

// One of several replies sampled at once: its ids (no stop id), the sum of their
// log-probabilities under the model itself (no temperature, penalty or top-p) in nats,
// counting the stop id when one ended it, and whether one did.
struct SampledReply {
  std::vector<std::int32_t> ids;
  double logprob = 0.0;
  bool stopped = false;
};

// One (prompt → reply) pair as token ids; the loss is taken on the reply ids only.
struct TrainExample {
  std::vector<std::int32_t> prompt;
  std::vector<std::int32_t> reply;
};

struct TrainOptions {
  std::int64_t rank = 8;
  double alpha = 16.0;
  double dropout = 0.05;
  double learning_rate = 2e-4;
  int batch = 8;
  int seq_len = 128;
  int steps = 0;  // 0 = from epochs
  double epochs = 1.0;
  double time_budget_seconds = 600.0;
  int eval_every = 0;  // 0 = about ten times per run
  std::uint64_t seed = 0;
  std::int32_t pad_id = 0;
  std::string base_model_name;  // written into the adapter's config
  std::filesystem::path out;    // the adapter folder
};

struct TrainEvent {
  enum class Kind { start, step, done };
  Kind kind = Kind::step;
  int step = 0;
  int steps = 0;
  double train_loss = 0.0;
  std::optional<double> val_loss;
  double seconds_left = 0.0;
  double learning_rate = 0.0;
  int train_sequences = 0;       // start only
  int val_sequences = 0;         // start only
  bool stopped = false;          // done only: ended by a stop request
  bool adapter_written = false;  // done only
};

class LanguageModel {
 public:
  // Loads config.json and model.safetensors of `dir`; read_error with one line naming what
  // was found when the folder does not hold a supported model.
  static Result<LanguageModel> load(const std::filesystem::path& dir);

  LanguageModel(LanguageModel&&) noexcept;
  LanguageModel& operator=(LanguageModel&&) noexcept;
  ~LanguageModel();

  const ModelConfig& config() const;

  // Reads a PEFT LoRA adapter folder and folds it into the weights.
  Status apply_adapter(const std::filesystem::path& adapter_dir);

  // Log-softmax over the vocabulary at the last position of `ids` (not empty).
  Result<std::vector<float>> last_logprobs(std::span<const std::int32_t> ids) const;
  // Sum of log p(ids[i] | ids[<i]) for i >= 1, in nats.
  Result<double> score(std::span<const std::int32_t> ids) const;
  // Samples up to max_new ids after `prompt`, calling `on_token` with each as it is chosen
  // (a stop id ends generation and is not passed); `on_token` returning false stops too.
  // Returns the generated ids.
  Result<std::vector<std::int32_t>> generate(
      std::span<const std::int32_t> prompt, const GenerateOptions& options,
      const std::function<bool(std::int32_t)>& on_token) const;

  // Samples `count` replies after `prompt` together (one pass over the prompt, then one batch
  // per step). Row r draws with seed options.seed + r. `ends(row, id)` is asked after each id
  // a row takes and returns true when that row's reply is over.
  Result<std::vector<SampledReply>> sample(
      std::span<const std::int32_t> prompt, const GenerateOptions& options, int count,
      const std::function<bool(std::size_t row, std::int32_t id)>& ends) const;
  // For each of `replies`, the sum of log p(reply ids | prompt) in nats (0 for an empty one).
  Result<std::vector<double>> reply_logprobs(
      std::span<const std::int32_t> prompt,
      std::span<const std::vector<std::int32_t>> replies) const;

  // Trains a fresh LoRA adapter on `examples` and writes it to options.out, reporting
  // start, each step and done through `on_event`. `stop_requested` is polled between steps:
  // a stop writes the adapter of the last complete step (none if no step completed).
  Result<TrainEvent> train(std::span<const TrainExample> examples, const TrainOptions& options,
                           const std::function<void(const TrainEvent&)>& on_event,
                           const std::function<bool()>& stop_requested);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit LanguageModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qnl::lm
