// The personal model: a word n-gram model of one user's writing with modified Kneser-Ney
// smoothing, conditioned on the situation by retrieving the user's own past replies to
// similar messages. Training, streamed generation, re-ranking from judgments, and the
// model file. No HTTP and no storage of its own; see README.md beside this file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::model {

// Names how replies are chosen (own and generated candidates, re-ranked), for manifests
// and reports.
inline constexpr std::string_view kReplyChoiceName = "ranked-candidates-1";

// The file that holds the n-gram model's tensors.
inline constexpr std::string_view kModelFileName = "ngram_model.safetensors";
// Its name before the language model came: still read where the new name is absent. It was
// never an adapter of any base model.
inline constexpr std::string_view kLegacyModelFileName = "adapter.safetensors";

// One reply of the user and the message it answered (empty when the user wrote first).
struct Example {
  std::string situation;
  std::string reply;
};

// Everything the model learns from: the user's replies and their other writing (notes,
// mail bodies), as plain texts.
struct TrainingData {
  std::vector<Example> examples;
  std::vector<std::string> writings;
};

// The settings of a training run; all of them are stored in the model file.
struct Hyperparameters {
  size_t order = 4;                   // longest n-gram, in words (2 to 6)
  size_t max_steps = 100;             // steps; fewer when there are under 4 units per step
  double validation_fraction = 0.05;  // share of replies and sentences held out
  size_t max_validation_units = 256;  // cap on held-out replies and sentences
  size_t max_vocabulary = 50000;      // the rarest words beyond this read as unknown
  size_t neighbours = 8;              // past replies retrieved per situation
  size_t local_order = 3;             // n-gram order of the retrieved replies' model (2 or 3)
  double local_strength = 4.0;        // prior weight of the full model against retrieved replies
  double bm25_k1 = 1.2;
  double bm25_b = 0.75;
  uint64_t seed = 0;  // the split and order of the data
};

// What a run will do, known before its first step.
struct TrainPlan {
  size_t iters = 0;
  size_t train_units = 0;       // replies and sentences trained on
  size_t validation_units = 0;  // replies and sentences held out
  uint64_t train_tokens = 0;
  uint64_t validation_tokens = 0;
  uint32_t vocabulary_size = 0;
};

// One step: a batch of replies and sentences added to the counts. Losses are cross-entropy
// in nats per token (the end of each reply counts as a token): train_loss on the batch
// before it was added, val_loss on the held-out set after.
struct TrainStep {
  size_t step = 0;  // from 1
  size_t iters = 0;
  double train_loss = 0.0;
  double val_loss = 0.0;
  uint64_t tokens_seen = 0;
};

// Progress callbacks of train_model; either may be empty. on_step returning false cancels.
struct TrainObserver {
  std::function<void(const TrainPlan&)> on_start;
  std::function<bool(const TrainStep&)> on_step;
};

// Hyper-parameters and figures of a trained model, for a manifest.
struct ModelCard {
  Hyperparameters hyperparameters;
  uint32_t vocabulary_size = 0;
  std::vector<uint64_t> ngram_counts;            // by order, unigrams first
  std::vector<std::array<double, 3>> discounts;  // D1, D2, D3+ by order
  uint64_t retrieval_documents = 0;
  uint64_t iters = 0;
  uint64_t train_units = 0;
  uint64_t validation_units = 0;
  uint64_t train_tokens = 0;
  uint64_t validation_tokens = 0;
  double final_train_loss = 0.0;
  double final_val_loss = 0.0;
};

struct ModelData;

// A trained model. Immutable; copies share it, and every function below may be called on
// one model from several threads at once. A default-constructed model is untrained.
class Model {
 public:
  Model() = default;
  explicit Model(std::shared_ptr<const ModelData> data) : data_(std::move(data)) {}
  bool trained() const { return data_ != nullptr; }
  const ModelData& data() const { return *data_; }

 private:
  std::shared_ptr<const ModelData> data_;
};

// A trained model with what the run held out.
struct TrainedModel {
  Model model;
  std::vector<size_t> held_out_examples;  // indices into TrainingData::examples, never trained on
  double final_train_loss = 0.0;
  double final_val_loss = 0.0;
};

// Trains a model, deterministically for a given seed. Calls observer.on_start once, then
// on_step once per step. Fails with internal "training: …" for invalid hyper-parameters,
// for fewer than two replies or sentences with words, and when cancelled.
Result<TrainedModel> train_model(const TrainingData& data, const Hyperparameters& hyperparameters,
                                 const TrainObserver& observer = {});

// The model's hyper-parameters and training figures; empty for an untrained model.
ModelCard model_card(const Model& model);

// The verdicts of the eval page.
enum class Verdict { accept, reject, edit };

// "accept", "reject" or "edit"; nullopt for anything else.
std::optional<Verdict> parse_verdict(std::string_view text);

// A judgment of one generated response to a situation, with the reason the user chose
// ("too formal", "not my words", "wrong tone", "too long"), or none.
struct Judgment {
  std::string response;
  Verdict verdict = Verdict::accept;
  std::string reason;
  std::string situation = {};  // what the response answered; empty for an opening line
  std::string edited = {};     // the user's own version, for an edit; empty when none
};

// What judgments teach generation, independent of any one model so it survives retraining.
struct Feedback {
  std::map<std::string, double> word_penalties;  // nats; negative for preferred words
  double formality_weight = 0.0;                 // nats per unit of a word's formality
  std::optional<size_t> preferred_max_words;     // from "too long"
  double length_weight = 0.0;                    // nats per word beyond preferred_max_words
  std::vector<Example> rejected;  // never offered again for that situation, nor anything close
  std::vector<Example> accepted;  // offered first for that situation
};

// The feedback of a list of judgments: "too long" asks for replies of at most about 60 % of
// the judged one's words; "too formal" penalises words the user writes more in notes and
// mail than in replies, and capitalised ones; "not my words", "wrong tone", other rejects
// and edits penalise the judged response's words (most for "not my words"); accepts favour
// them. Rejected responses are never offered again for their situation, accepted ones and the
// user's edited versions are preferred there (an edited version's words favoured as accepted
// ones are). The 50 most frequent words of a model are never penalised.
Result<Feedback> feedback_from_judgments(std::span<const Judgment> judgments);

// Options of generate.
struct GenerateOptions {
  uint64_t seed = 0;
  size_t max_words = 40;  // 1 to 1000
  // Replies drawn from the n-gram model, 1 to 64. They compete with the user's own replies
  // to the nearest situations; the best candidate is streamed word by word.
  size_t candidates = 4;
  const Feedback* feedback = nullptr;
  // Each back-off of the n-gram model to a shorter context is drawn with this share of its
  // probability: below 1 the reply keeps to the user's longer phrases instead of loose
  // words; 1 draws from the model's own distribution. Scores always use the model itself.
  double backoff_scale = 0.35;
};

// One generated word: its token and the text that appends it to the reply so far
// ("hey", " there", ",", "\n").
struct WordEvent {
  std::string_view word;
  std::string_view delta;
  size_t index = 0;
};

// Called once per word; returning false stops generation (the reader went away).
using WordCallback = std::function<bool(const WordEvent&)>;

// A generated reply.
struct Generation {
  std::string text;                // the deltas joined
  std::vector<std::string> words;  // the tokens
  double log_loss = 0.0;           // nats per token under the conditioned model
  bool stopped = false;            // the callback asked to stop
};

// Generates a reply to `situation` (empty for an opening line) word by word. Fails with
// internal "generation: …" for an untrained model, options out of range, or when the
// model produces no word; the callback has then not been called.
Result<Generation> generate(const Model& model, std::string_view situation,
                            const GenerateOptions& options, const WordCallback& on_word = {});

// Scores of candidate replies to `situation`, higher is better: the mean log-probability
// per token under the conditioned model minus the feedback's penalties. All -infinity for
// an untrained model.
std::vector<double> score_candidates(const Model& model, std::string_view situation,
                                     std::span<const std::string> candidates,
                                     const Feedback& feedback);

// Indices of `candidates`, best first by score_candidates (equal scores keep their order).
std::vector<size_t> rerank(const Model& model, std::string_view situation,
                           std::span<const std::string> candidates, const Feedback& feedback);

// The model's cross-entropy of `reply` as an answer to `situation`, in nats per token;
// infinity for an untrained model.
double reply_log_loss(const Model& model, std::string_view situation, std::string_view reply);

// P(word | situation, reply so far) for every word id of the model (the reply-start id 1
// has 0), with the words as the model reads them. Empty for an untrained model.
std::vector<double> next_word_probabilities(const Model& model, std::string_view situation,
                                            std::string_view reply_so_far);
// The model's words by id: "<unk>", "<s>", "</s>", then the learned ones, most frequent first.
const std::vector<std::string>& vocabulary(const Model& model);

// The model file's bytes (safetensors layout; see README.md).
std::string serialize_model(const Model& model);

// A model from the bytes of a model file, or read_error "model file: …".
Result<Model> parse_model(std::string_view bytes);

// The [model] tables of a manifest in TOML: file, format, hyper-parameters and training
// figures.
std::string manifest_toml(const ModelCard& card);

}  // namespace qnl::model
