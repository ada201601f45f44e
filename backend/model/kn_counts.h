// N-gram counts that grow one reply at a time, keeping every statistic modified
// Kneser-Ney smoothing needs up to date, so the model can be scored between batches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/kn_math.h"

namespace qnl::model {

// A trie of n-grams in one hash table. Node 0 is the empty context; the node of an n-gram
// is the child of the node of its first n-1 words. Counts are the adjusted counts of
// Kneser-Ney: raw counts for n-grams of the highest order and those starting with the
// reply-start mark, the number of distinct words seen before them for all others.
class KnCounts {
 public:
  // Counts for n-grams up to `order` words (2 or more).
  explicit KnCounts(size_t order);

  // Counts one reply: `words` without start or end mark (the end mark is counted).
  void add_sequence(std::span<const uint32_t> words);

  // Frees the lookup index and the context statistics; afterwards only the node arrays
  // (count, parent, word, length) may be read, as freezing does.
  void release_index();

  // The discounts estimated from the counts so far.
  Discounts discounts() const;

  // The child of `node` by `word`, or kNoNode.
  uint32_t child(uint32_t node, uint32_t word) const;
  uint32_t count(uint32_t node) const { return counts_[node]; }
  const ContextStats& stats(uint32_t node) const { return stats_[node]; }
  uint32_t parent(uint32_t node) const { return parents_[node]; }
  uint32_t word(uint32_t node) const { return words_[node]; }
  // Number of words in the n-gram of `node` (0 for the root).
  uint8_t length(uint32_t node) const { return lengths_[node]; }
  uint32_t node_count() const { return static_cast<uint32_t>(counts_.size()); }
  size_t order() const { return order_; }

 private:
  uint32_t child_or_add(uint32_t node, uint32_t word);
  void bump(uint32_t node);
  size_t slot_of(uint64_t key) const;
  void grow();

  size_t order_;
  std::vector<uint64_t> keys_;  // parent << 32 | word; kEmptyKey marks a free slot
  std::vector<uint32_t> values_;
  size_t used_ = 0;
  std::vector<uint32_t> counts_;
  std::vector<ContextStats> stats_;
  std::vector<uint32_t> parents_;
  std::vector<uint32_t> words_;
  std::vector<uint8_t> lengths_;
  std::vector<CountOfCounts> count_of_counts_;  // by order, from 1
};

}  // namespace qnl::model
