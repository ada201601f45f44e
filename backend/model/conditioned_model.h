// The trained model conditioned on one situation and one feedback: probabilities, draws
// and the penalties that judgments put on words.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/model_data.h"
#include "model/rng.h"

namespace qnl::model {

// A model, the replies retrieved for a situation, and feedback mapped onto the model's
// word ids. Holds references to the model data, which must outlive it.
class ConditionedModel {
 public:
  ConditionedModel(const ModelData& data, std::span<const std::string> situation_terms,
                   const Feedback* feedback);

  // P(word | history); `contexts` must be the n-gram contexts of `history`.
  double probability(std::span<const uint32_t> contexts, std::span<const uint32_t> history,
                     uint32_t word) const;
  // A word drawn from P(· | history) before any penalty, the n-gram part with its back-offs
  // scaled by `backoff_scale` (see KnModel::sample).
  uint32_t draw(std::span<const uint32_t> contexts, std::span<const uint32_t> history, Rng& rng,
                double backoff_scale) const;
  // The feedback's penalty in nats for `word` as the reply's word number `position` (from 0).
  double penalty(uint32_t word, size_t position) const;
  // The lowest penalty any word can get; draws are accepted with exp(floor - penalty).
  double penalty_floor() const { return floor_; }
  // The feedback's penalty for a whole reply of `words` words.
  double length_penalty(size_t words) const;

  std::vector<uint32_t> start_contexts() const { return data_.lm.start_contexts(); }
  void advance(std::span<uint32_t> contexts, uint32_t word) const {
    data_.lm.advance(contexts, word);
  }
  const ModelData& data() const { return data_; }

 private:
  const ModelData& data_;
  LocalModel local_;
  std::unordered_map<uint32_t, double> word_penalties_;
  double formality_weight_ = 0.0;
  size_t preferred_max_words_ = SIZE_MAX;
  double length_weight_ = 0.0;
  double floor_ = 0.0;
};

// The n-gram contexts and history after the reply-start mark and `words`.
struct ReplyState {
  std::vector<uint32_t> contexts;
  std::vector<uint32_t> history;
};
ReplyState reply_state(const ConditionedModel& model, std::span<const uint32_t> words);

}  // namespace qnl::model
