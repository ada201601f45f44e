// A small model of the replies the user gave to situations like the current one, mixed
// over the trained n-gram model so that answers follow what the user said before.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/retrieval_index.h"
#include "model/rng.h"

namespace qnl::model {

// Weighted n-gram counts (orders 2 to `order`, at most 3) of retrieved replies, each reply
// framed by the start and end marks and weighted by its score relative to the best one.
// With base probability p, the mixed probability at each order l, lowest first, is
//   p_l = (c_l(h, w) + strength * p_{l-1}) / (c_l(h) + strength)
// which stays a distribution over the words whatever the counts. There is no unigram
// order: the retrieved replies' words matter after the words they followed (the start of
// a reply included), not scattered anywhere in a sentence.
class LocalModel {
 public:
  LocalModel() = default;
  LocalModel(const RetrievalIndex& index, std::span<const Neighbour> neighbours, size_t order,
             double strength);

  // True when no reply was retrieved: the mixture is the base model itself.
  bool empty() const { return empty_; }

  // The mixed probability of `word` after `history` (word ids, oldest first, starting with
  // the reply-start mark) given the base model's probability `base`.
  double mix(std::span<const uint32_t> history, uint32_t word, double base) const;

  // A word drawn from the local part of the mixture, or kNoNode when the draw falls to
  // the base model.
  uint32_t sample(std::span<const uint32_t> history, Rng& rng) const;

 private:
  struct Context {
    double total = 0.0;
    std::vector<std::pair<uint32_t, double>> followers;
  };
  const Context* find(size_t order, std::span<const uint32_t> history) const;
  static uint64_t key(std::span<const uint32_t> history, size_t length);

  bool empty_ = true;
  size_t order_ = 0;
  double strength_ = 1.0;
  std::vector<std::unordered_map<uint64_t, Context>> contexts_;  // by order - 2
};

}  // namespace qnl::model
