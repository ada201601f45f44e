/*
 * Turns finished counts, or arrays from a model file, into a compact trie and draws words from it.
 * freeze renumbers nodes level by level so that one array of child starts describes the tree;
 * from_arrays accepts that layout only after checking it. Both then call index, which derives the
 * context statistics and unigram tables used by lookup and sampling. sample tries the longest
 * context first and falls back to the base distribution.
 */
#include "model/kn_model.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "model/vocabulary.h"

namespace qnl::model {

KnModel KnModel::freeze(KnCounts& counts, uint32_t vocabulary_size, double unknown_share) {
  const Discounts discounts = counts.discounts();
  counts.release_index();
  const uint32_t n = counts.node_count();
  std::vector<std::vector<uint32_t>> by_length(counts.order() + 1);
  for (uint32_t node = 1; node < n; ++node) by_length[counts.length(node)].push_back(node);

  std::vector<uint32_t> renamed(n, 0);
  KnModel model;
  model.order_ = counts.order();
  model.vocabulary_size_ = vocabulary_size;
  model.discounts_ = discounts;
  model.base_ = BaseDistribution::make(vocabulary_size, unknown_share);
  model.words_.reserve(n);
  model.counts_.reserve(n);
  model.words_.push_back(0);
  model.counts_.push_back(0);
  std::vector<uint32_t> parents{kNoNode};
  parents.reserve(n);
  // Levels go shortest first, because the sort compares the new ids of the parents, which must
  // already be final.
  for (size_t length = 1; length < by_length.size(); ++length) {
    auto& level = by_length[length];
    std::sort(level.begin(), level.end(), [&](uint32_t a, uint32_t b) {
      const uint32_t pa = renamed[counts.parent(a)];
      const uint32_t pb = renamed[counts.parent(b)];
      return pa != pb ? pa < pb : counts.word(a) < counts.word(b);
    });
    for (uint32_t node : level) {
      renamed[node] = static_cast<uint32_t>(model.words_.size());
      model.words_.push_back(counts.word(node));
      model.counts_.push_back(counts.count(node));
      parents.push_back(renamed[counts.parent(node)]);
    }
    level = {};
  }
  model.first_child_.assign(n + 1, 0);
  // Child counts are stored one place after their node; the next loop reads that place before
  // overwriting it with a start. A root with children 1 and 2, where node 3 hangs under 1, goes
  // from 0,2,1,0,0 to 1,3,4,4,4.
  for (uint32_t node = 1; node < n; ++node) ++model.first_child_[parents[node] + 1];
  // Children follow their parent's level, so each range starts after all earlier ones.
  uint32_t next = 1;
  for (uint32_t node = 0; node < n; ++node) {
    const uint32_t children = model.first_child_[node + 1];
    model.first_child_[node] = next;
    next += children;
  }
  model.first_child_[n] = n;
  model.index();
  return model;
}

Result<KnModel> KnModel::from_arrays(size_t order, uint32_t vocabulary_size,
                                     std::vector<uint32_t> words, std::vector<uint32_t> counts,
                                     std::vector<uint32_t> first_child, Discounts discounts,
                                     double unknown_share) {
  const auto fail = [](const std::string& what) {
    return Error::read_error("model file: " + what);
  };
  if (order < 2 || order > 8) return fail("unsupported n-gram order " + std::to_string(order));
  if (vocabulary_size <= kFirstWord) return fail("empty vocabulary");
  if (!(unknown_share > 0.0 && unknown_share < 1.0)) return fail("unknown-word share out of range");
  const size_t n = words.size();
  // Node ids must fit 32 bits without reaching kNoNode, and the extra first_child entry closes the
  // last node's range.
  if (n == 0 || n >= kNoNode || counts.size() != n || first_child.size() != n + 1) {
    return fail("n-gram arrays of different lengths");
  }
  if (discounts.orders() != order) return fail("discounts do not match the order");
  for (size_t k = 0; k < order; ++k) {
    for (size_t c = 0; c < 3; ++c) {
      const double d = discounts.values()[k][c];
      if (!(d >= 0.0 && d <= static_cast<double>(c + 1))) return fail("discount out of range");
    }
  }
  if (first_child[0] != 1 || first_child[n] != n)
    return fail("child ranges do not cover the nodes");
  std::vector<uint8_t> length(n, 0);
  // With both ends fixed above, ordered ranges give each node but the root exactly one parent.
  // Children must lie after their parent, so length[node] is set before it is read.
  for (size_t node = 0; node < n; ++node) {
    const uint32_t begin = first_child[node];
    const uint32_t end = first_child[node + 1];
    if (begin > end || end > n || (begin < end && begin <= node))
      return fail("child ranges out of order");
    if (begin < end && length[node] >= order) return fail("n-gram longer than the order");
    for (uint32_t c = begin; c < end; ++c) {
      if (words[c] >= vocabulary_size) return fail("word id out of range");
      // Strictly rising words rule out duplicates and let child use binary search.
      if (c > begin && words[c] <= words[c - 1]) return fail("children not sorted");
      length[c] = static_cast<uint8_t>(length[node] + 1);
    }
  }
  KnModel model;
  model.order_ = order;
  model.vocabulary_size_ = vocabulary_size;
  model.words_ = std::move(words);
  model.counts_ = std::move(counts);
  model.first_child_ = std::move(first_child);
  model.discounts_ = std::move(discounts);
  model.base_ = BaseDistribution::make(vocabulary_size, unknown_share);
  for (size_t node = 0; node < n; ++node) {
    // Summed in 64 bits, since index adds the same counts into a 32-bit total that would wrap.
    uint64_t total = 0;
    for (uint32_t c = model.first_child_[node]; c < model.first_child_[node + 1]; ++c)
      total += model.counts_[c];
    if (total >= kNoNode) return fail("counts overflow");
  }
  model.index();
  return model;
}

// Needs the arrays, discounts and vocabulary size in place, and every unigram's word below
// vocabulary_size_, because words index root_children_.
void KnModel::index() {
  const size_t n = words_.size();
  stats_.assign(n, {});
  for (size_t node = 0; node < n; ++node) {
    ContextStats& s = stats_[node];
    for (uint32_t c = first_child_[node]; c < first_child_[node + 1]; ++c) {
      const uint32_t count = counts_[c];
      s.total += count;
      if (count == 1) ++s.once;
      if (count == 2) ++s.twice;
      if (count >= 3) ++s.more;
    }
  }
  root_children_.assign(vocabulary_size_, kNoNode);
  root_cumulative_.clear();
  double mass = 0.0;
  for (uint32_t c = first_child_[0]; c < first_child_[1]; ++c) {
    root_children_[words_[c]] = c;
    mass += counts_[c] - discounts_.of(1, counts_[c]);
    root_cumulative_.push_back(mass);
  }
}

uint32_t KnModel::child(uint32_t node, uint32_t word) const {
  // The root can have a child for nearly every word, so it gets a direct table instead of a
  // search; ids beyond the table count as unseen.
  if (node == kRoot) return word < root_children_.size() ? root_children_[word] : kNoNode;
  const auto begin = words_.begin() + first_child_[node];
  const auto end = words_.begin() + first_child_[node + 1];
  const auto found = std::lower_bound(begin, end, word);
  return found != end && *found == word ? static_cast<uint32_t>(found - words_.begin()) : kNoNode;
}

uint32_t KnModel::sample(std::span<const uint32_t> contexts, Rng& rng, double backoff_scale) const {
  for (size_t k = contexts.size(); k-- > 0;) {
    const uint32_t context = contexts[k];
    if (context == kNoNode) continue;
    const ContextStats& s = stats_[context];
    if (s.total == 0) continue;
    const double backoff = discounts_.backoff(k + 1, s);
    // With a backoff of 0.4 and a scale of 0.5, a shorter context is taken 20% of the time;
    // otherwise the word comes from this one.
    if (rng.uniform() < backoff * backoff_scale) continue;
    const uint32_t begin = first_child_[context];
    const uint32_t end = first_child_[context + 1];
    if (context == kRoot && !root_cumulative_.empty()) {
      const double target = rng.uniform() * root_cumulative_.back();
      const auto found = std::upper_bound(root_cumulative_.begin(), root_cumulative_.end(), target);
      const auto offset = std::min<size_t>(static_cast<size_t>(found - root_cumulative_.begin()),
                                           root_cumulative_.size() - 1);
      return words_[begin + offset];
    }
    // total * backoff is the sum of the discounts, so the range equals the sum of the weights
    // below. Counts 1 and 3 with discounts 0.5 and 1.5 give total 4, backoff 0.5 and a range of 2.
    const double target = rng.uniform() * (s.total * (1.0 - backoff));
    double running = 0.0;
    uint32_t last = kNoNode;
    for (uint32_t c = begin; c < end; ++c) {
      const double weight = counts_[c] - discounts_.of(k + 1, counts_[c]);
      if (weight <= 0.0) continue;
      running += weight;
      last = c;
      if (target < running) return words_[c];
    }
    // If no child has any weight left after discounting, last is still kNoNode and the loop goes
    // on to the next shorter context.
    if (last != kNoNode) return words_[last];  // rounding left the target past the end
  }
  // No context yielded a word, so the base distribution decides: first the unknown word's share,
  // then an equal chance for the ids from kEnd up.
  if (rng.uniform() < base_.unknown) return kUnknown;
  return static_cast<uint32_t>(kEnd + rng.below(vocabulary_size_ - kEnd));
}

std::vector<uint64_t> KnModel::ngram_counts() const {
  std::vector<uint64_t> result(order_, 0);
  // Walk levels: the nodes of length L+1 are the children of the nodes of length L.
  uint32_t begin = 0;
  uint32_t end = 1;
  for (size_t length = 1; length <= order_ && begin < end; ++length) {
    // With child starts 1,3,4,4,4 the first pass spans nodes 1 and 2, two unigrams, and the second
    // node 3, one bigram. Lengths without n-grams stay zero.
    const uint32_t next_begin = first_child_[begin];
    const uint32_t next_end = first_child_[end];
    result[length - 1] = next_end - next_begin;
    begin = next_begin;
    end = next_end;
  }
  return result;
}

}  // namespace qnl::model
