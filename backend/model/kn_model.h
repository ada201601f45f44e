// The trained n-gram model, frozen into flat arrays: probabilities, sampling, and the
// arrays that the model file stores.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "model/kn_counts.h"
#include "model/kn_math.h"
#include "model/rng.h"

namespace qnl::model {

// Nodes in breadth-first order: node 0 is the empty context, then every unigram, every
// bigram… each level sorted by parent, then by word. The children of node i are the
// nodes first_child[i] to first_child[i+1]-1, sorted by word.
class KnModel {
 public:
  KnModel() = default;

  // The frozen form of `counts` with their current discounts, for `vocabulary_size` ids,
  // backing off to BaseDistribution with `unknown_share`. Releases the counts' index.
  static KnModel freeze(KnCounts& counts, uint32_t vocabulary_size, double unknown_share);

  // A model from stored arrays, or a read_error naming the first inconsistency found.
  static Result<KnModel> from_arrays(size_t order, uint32_t vocabulary_size,
                                     std::vector<uint32_t> words, std::vector<uint32_t> counts,
                                     std::vector<uint32_t> first_child, Discounts discounts,
                                     double unknown_share);

  // The child of `node` by `word`, or kNoNode.
  uint32_t child(uint32_t node, uint32_t word) const;
  uint32_t count(uint32_t node) const { return counts_[node]; }
  const ContextStats& stats(uint32_t node) const { return stats_[node]; }

  // P(word | contexts), see kn_probability.
  double probability(std::span<const uint32_t> contexts, uint32_t word) const {
    return kn_probability(*this, discounts_, contexts, word, base_.of(word));
  }
  // A word drawn from P(· | contexts), never the reply-start mark. With backoff_scale below
  // 1 each back-off to a shorter context is that much less likely, which favours the
  // user's longer phrases over loose words; 1 draws from P itself.
  uint32_t sample(std::span<const uint32_t> contexts, Rng& rng, double backoff_scale = 1.0) const;

  // The contexts just after the reply-start mark.
  std::vector<uint32_t> start_contexts() const { return model::start_contexts(*this, order_); }
  // Moves `contexts` on by `word`.
  void advance(std::span<uint32_t> contexts, uint32_t word) const {
    advance_contexts(*this, contexts, word);
  }

  const BaseDistribution& base() const { return base_; }
  size_t order() const { return order_; }
  uint32_t vocabulary_size() const { return vocabulary_size_; }
  const Discounts& discounts() const { return discounts_; }
  const std::vector<uint32_t>& words() const { return words_; }
  const std::vector<uint32_t>& counts() const { return counts_; }
  const std::vector<uint32_t>& first_child() const { return first_child_; }
  // Number of n-grams of each length 1..order.
  std::vector<uint64_t> ngram_counts() const;

 private:
  void index();

  size_t order_ = 2;
  uint32_t vocabulary_size_ = 3;
  std::vector<uint32_t> words_;
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> first_child_;
  Discounts discounts_;
  BaseDistribution base_;
  std::vector<ContextStats> stats_;
  std::vector<uint32_t> root_children_;  // word -> unigram node
  std::vector<double> root_cumulative_;  // running discounted mass of the unigrams
};

}  // namespace qnl::model
