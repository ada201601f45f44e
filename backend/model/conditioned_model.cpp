/*
 * Mixes the n-gram model with a local model built from replies to similar situations, and turns
 * feedback into penalties. The constructor does the search and limits the feedback values once;
 * after that the object is only read. Neither probability nor draw includes penalties, so callers
 * apply them. They must also advance contexts and history together, word by word, as reply_state
 * does.
 */
#include "model/conditioned_model.h"

#include <algorithm>

namespace qnl::model {
namespace {

// The most frequent words (function words, common punctuation) carry every reply; a
// judgment of one reply says nothing about them.
constexpr uint32_t kUnpenalisedWords = 50;
// With a floor of 0, a word at this cap passes with probability exp(-3), about 5 in 100.
constexpr double kMaxWordPenalty = 3.0;
constexpr double kMaxWordBonus = -1.0;

}  // namespace

ConditionedModel::ConditionedModel(const ModelData& data,
                                   std::span<const std::string> situation_terms,
                                   const Feedback* feedback)
    : data_(data) {
  const Hyperparameters& h = data.hyperparameters;
  if (!situation_terms.empty() && h.neighbours > 0 && data.retrieval.size() > 0) {
    RetrievalSearch search(data.retrieval, {h.bm25_k1, h.bm25_b});
    const auto neighbours = search.search(situation_terms, h.neighbours);
    local_ = LocalModel(data.retrieval, neighbours, h.local_order, h.local_strength);
  }
  if (feedback == nullptr) return;
  for (const auto& [word, penalty] : feedback->word_penalties) {
    const uint32_t id = data.vocabulary.id(word);
    // The first test also drops ids below kFirstWord. NaN would pass through clamp unchanged,
    // hence the isfinite check.
    if (id < kFirstWord + kUnpenalisedWords || !std::isfinite(penalty)) continue;
    word_penalties_[id] = std::clamp(penalty, kMaxWordBonus, kMaxWordPenalty);
  }
  // The floor is the largest bonus, or 0 without one. With a bonus of -0.6, a word with no penalty
  // passes with probability exp(-0.6), about 0.55: a bonus works by holding the other words back.
  for (const auto& [id, penalty] : word_penalties_) floor_ = std::min(floor_, penalty);
  if (std::isfinite(feedback->formality_weight))
    formality_weight_ = std::clamp(feedback->formality_weight, 0.0, 10.0);
  if (feedback->preferred_max_words && std::isfinite(feedback->length_weight)) {
    preferred_max_words_ = std::max<size_t>(1, *feedback->preferred_max_words);
    length_weight_ = std::clamp(feedback->length_weight, 0.0, 10.0);
  }
}

double ConditionedModel::probability(std::span<const uint32_t> contexts,
                                     std::span<const uint32_t> history, uint32_t word) const {
  return local_.mix(history, word, data_.lm.probability(contexts, word));
}

uint32_t ConditionedModel::draw(std::span<const uint32_t> contexts,
                                std::span<const uint32_t> history, Rng& rng,
                                double backoff_scale) const {
  // The n-gram model is asked only when the local model yields no word, so backoff_scale has no
  // effect on a local draw.
  const uint32_t word = local_.sample(history, rng);
  return word != kNoNode ? word : data_.lm.sample(contexts, rng, backoff_scale);
}

double ConditionedModel::penalty(uint32_t word, size_t position) const {
  if (word == kEnd) return 0.0;
  double p = 0.0;
  if (!word_penalties_.empty()) {
    const auto found = word_penalties_.find(word);
    if (found != word_penalties_.end()) p += found->second;
  }
  // Negative formality counts as 0. As a bonus it could push a penalty below floor_, which covers
  // only the word penalties.
  if (formality_weight_ > 0.0 && word < data_.formality.size()) {
    p += formality_weight_ * std::max(0.0F, data_.formality[word]);
  }
  // Each word past the preferred length makes ending the reply more attractive.
  if (position >= preferred_max_words_)
    p += length_weight_ * static_cast<double>(position + 1 - preferred_max_words_);
  return p;
}

// With 10 words preferred and a weight of 2, a reply of 13 words costs 6.
double ConditionedModel::length_penalty(size_t words) const {
  return words > preferred_max_words_
             ? length_weight_ * static_cast<double>(words - preferred_max_words_)
             : 0.0;
}

ReplyState reply_state(const ConditionedModel& model, std::span<const uint32_t> words) {
  ReplyState state{model.start_contexts(), {kBegin}};
  for (uint32_t word : words) {
    model.advance(state.contexts, word);
    state.history.push_back(word);
  }
  return state;
}

}  // namespace qnl::model
