// Interpolated modified Kneser-Ney smoothing, shared by the counts being trained and the
// frozen model: discounts from counts of counts, and the probability of a word.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "model/word_ids.h"

namespace qnl::model {

inline constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();
inline constexpr uint32_t kRoot = 0;

// What a context knows of the words seen after it: the sum of their (adjusted) counts and
// how many of them were seen once, twice and three times or more.
struct ContextStats {
  uint32_t total = 0;
  uint32_t once = 0;
  uint32_t twice = 0;
  uint32_t more = 0;
};

// How many n-grams of one order have adjusted count 1, 2, 3 and 4 (index 0 unused).
using CountOfCounts = std::array<uint64_t, 5>;

// The three discounts D1, D2, D3+ of every order; orders count from 1 (unigrams).
class Discounts {
 public:
  Discounts() = default;
  explicit Discounts(std::vector<std::array<double, 3>> by_order)
      : by_order_(std::move(by_order)) {}

  // The estimates of Chen and Goodman from each order's counts of counts, clamped so that
  // D_k never exceeds k; orders whose counts give no estimate get 0.5, 1.0, 1.5.
  static Discounts estimate(std::span<const CountOfCounts> by_order);

  // The discount of an n-gram of `order` with adjusted count `count` (0 for count 0).
  double of(size_t order, uint32_t count) const {
    if (count == 0) return 0.0;
    return by_order_[order - 1][count >= 3 ? 2 : count - 1];
  }
  // The probability mass a context whose following words are of `order` gives to lower orders.
  double backoff(size_t order, const ContextStats& stats) const {
    const auto& d = by_order_[order - 1];
    return (d[0] * stats.once + d[1] * stats.twice + d[2] * stats.more) / stats.total;
  }
  size_t orders() const { return by_order_.size(); }
  const std::vector<std::array<double, 3>>& values() const { return by_order_; }

 private:
  std::vector<std::array<double, 3>> by_order_;
};

// The distribution every order backs off to: the unknown word takes `unknown`, the share of
// words the user has not been seen writing; every other predictable id (the end mark and
// the learned words) an equal part of the rest. The reply-start mark gets nothing.
struct BaseDistribution {
  double unknown = 0.0;
  double other = 0.0;

  // The distribution for `vocabulary_size` ids (at least kFirstWord + 1) and an unknown
  // share in (0, 1).
  static BaseDistribution make(uint32_t vocabulary_size, double unknown_share) {
    return {unknown_share, (1.0 - unknown_share) / static_cast<double>(vocabulary_size - 2)};
  }
  double of(uint32_t word) const {
    return word == kUnknown ? unknown : word == kBegin ? 0.0 : other;
  }
};

// P(word | contexts) for a store with child(node, word), count(node) and stats(node).
// contexts[k] is the node of the last k words (contexts[0] the root), kNoNode when that
// context was never seen; `base` is the probability of the word under BaseDistribution.
template <typename Store>
double kn_probability(const Store& store, const Discounts& discounts,
                      std::span<const uint32_t> contexts, uint32_t word, double base) {
  double p = base;
  for (size_t k = 0; k < contexts.size(); ++k) {
    const uint32_t context = contexts[k];
    if (context == kNoNode) break;
    const ContextStats& stats = store.stats(context);
    // A context with no followers has none at longer lengths either.
    if (stats.total == 0) break;
    const uint32_t node = store.child(context, word);
    const uint32_t count = node == kNoNode ? 0 : store.count(node);
    const double discounted = static_cast<double>(count) - discounts.of(k + 1, count);
    p = discounted / stats.total + discounts.backoff(k + 1, stats) * p;
  }
  return p;
}

// The contexts just after the reply-start mark: the root, and the start mark's node when
// the store has seen it.
template <typename Store>
std::vector<uint32_t> start_contexts(const Store& store, size_t order) {
  std::vector<uint32_t> contexts;
  contexts.reserve(order);
  contexts.push_back(kRoot);
  contexts.push_back(store.child(kRoot, kBegin));
  contexts.resize(order, kNoNode);
  return contexts;
}

// Moves the contexts one word on: the context of length k+1 becomes the child of the old
// context of length k by `word`.
template <typename Store>
void advance_contexts(const Store& store, std::span<uint32_t> contexts, uint32_t word) {
  for (size_t k = contexts.size() - 1; k >= 1; --k) {
    contexts[k] = contexts[k - 1] == kNoNode ? kNoNode : store.child(contexts[k - 1], word);
  }
  contexts[0] = kRoot;
}

}  // namespace qnl::model
