// What a trained model holds, shared by training, generation and the model file.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/kn_model.h"
#include "model/local_model.h"
#include "model/personal_model.h"
#include "model/retrieval_index.h"
#include "model/vocabulary.h"

namespace qnl::model {

// Figures of the run that produced a model.
struct TrainingFigures {
  uint64_t iters = 0;
  uint64_t train_units = 0;
  uint64_t validation_units = 0;
  uint64_t train_tokens = 0;
  uint64_t validation_tokens = 0;
  double final_train_loss = 0.0;
  double final_val_loss = 0.0;
};

struct ModelData {
  Hyperparameters hyperparameters;
  TrainingFigures figures;
  Vocabulary vocabulary;
  KnModel lm;
  RetrievalIndex retrieval;
  // How often each word was trained on in replies and in other writing.
  std::vector<uint32_t> reply_counts;
  std::vector<uint32_t> writing_counts;
  // Derived on construction: how much more a word belongs to notes and mail than to replies.
  std::vector<float> formality;
};

// Ok, or an error whose message says which hyper-parameter lies outside its range.
Status check_hyperparameters(const Hyperparameters& h);

// Fills ModelData::formality from the register counts and the words' spelling.
void compute_formality(ModelData& data);

// The probability below which a token's loss is capped, so a damaged model file cannot
// turn a loss into infinity.
inline constexpr double kMinProbability = 1e-300;

// The summed cross-entropy in nats of `words` and the end mark under the n-gram store
// mixed with `local`.
template <typename Store>
double sequence_log_loss(const Store& store, const Discounts& discounts,
                         const BaseDistribution& base, size_t order, const LocalModel& local,
                         std::span<const uint32_t> words) {
  std::vector<uint32_t> contexts = start_contexts(store, order);
  std::vector<uint32_t> history{kBegin};
  history.reserve(words.size() + 2);
  double loss = 0.0;
  for (size_t i = 0; i <= words.size(); ++i) {
    const uint32_t word = i < words.size() ? words[i] : kEnd;
    double p = kn_probability(store, discounts, contexts, word, base.of(word));
    p = local.mix(history, word, p);
    loss -= std::log(std::max(p, kMinProbability));
    advance_contexts(store, std::span<uint32_t>(contexts), word);
    history.push_back(word);
  }
  return loss;
}

}  // namespace qnl::model
