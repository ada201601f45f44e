/*
 * Counts n-grams in a trie, keeping the Kneser-Ney statistics in step. For each position,
 * add_sequence finds or creates the n-gram nodes through a hash index on parent and word, then
 * raises counts from the longest n-gram down. Nodes are appended and not moved, so their ids
 * survive a rehash of the index.
 */
#include "model/kn_counts.h"

#include <cassert>

#include "model/vocabulary.h"

namespace qnl::model {
namespace {

constexpr uint64_t kEmptyKey = ~uint64_t{0};

// slot_of keeps just the low bits; unmixed, those hold only the word, so one word under many
// parents would pile into the same slots.
uint64_t mix(uint64_t key) {
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDULL;
  key ^= key >> 33;
  key *= 0xC4CEB9FE1A85EC53ULL;
  return key ^ (key >> 33);
}

uint64_t make_key(uint32_t parent, uint32_t word) { return (uint64_t{parent} << 32) | word; }

}  // namespace

KnCounts::KnCounts(size_t order) : order_(order), count_of_counts_(order, CountOfCounts{}) {
  assert(order >= 2);
  keys_.assign(1024, kEmptyKey);
  values_.assign(1024, 0);
  counts_.push_back(0);
  stats_.push_back({});
  parents_.push_back(kNoNode);
  words_.push_back(0);
  lengths_.push_back(0);
}

size_t KnCounts::slot_of(uint64_t key) const {
  const size_t mask = keys_.size() - 1;
  size_t slot = mix(key) & mask;
  while (keys_[slot] != kEmptyKey && keys_[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

void KnCounts::grow() {
  // Built as the larger empty tables; after the swaps these names hold the previous entries,
  // reinserted because the wider mask changes their slots.
  std::vector<uint64_t> old_keys(keys_.size() * 2, kEmptyKey);
  std::vector<uint32_t> old_values(values_.size() * 2, 0);
  old_keys.swap(keys_);
  old_values.swap(values_);
  for (size_t i = 0; i < old_keys.size(); ++i) {
    if (old_keys[i] == kEmptyKey) continue;
    const size_t slot = slot_of(old_keys[i]);
    keys_[slot] = old_keys[i];
    values_[slot] = old_values[i];
  }
}

uint32_t KnCounts::child(uint32_t node, uint32_t word) const {
  const size_t slot = slot_of(make_key(node, word));
  return keys_[slot] == kEmptyKey ? kNoNode : values_[slot];
}

uint32_t KnCounts::child_or_add(uint32_t node, uint32_t word) {
  const uint64_t key = make_key(node, word);
  size_t slot = slot_of(key);
  if (keys_[slot] == key) return values_[slot];
  // Stays at most 60% full, so probing finds a free slot to stop at: with 1024 slots the 615th key
  // triggers growth, which makes the slot found earlier stale.
  if ((used_ + 1) * 10 > keys_.size() * 6) {
    grow();
    slot = slot_of(key);
  }
  const auto id = static_cast<uint32_t>(counts_.size());
  keys_[slot] = key;
  values_[slot] = id;
  ++used_;
  counts_.push_back(0);
  stats_.push_back({});
  parents_.push_back(node);
  words_.push_back(word);
  lengths_.push_back(static_cast<uint8_t>(lengths_[node] + 1));
  return id;
}

// Moves a node up one count class in both its parent's statistics and its order's counts of
// counts: from 2 to 3, twice and n[2] lose one, more and n[3] gain one. Not for the root, which
// has no parent.
void KnCounts::bump(uint32_t node) {
  const uint32_t before = counts_[node]++;
  ContextStats& parent = stats_[parents_[node]];
  ++parent.total;
  if (before == 0) {
    ++parent.once;
  } else if (before == 1) {
    --parent.once;
    ++parent.twice;
  } else if (before == 2) {
    --parent.twice;
    ++parent.more;
  }
  CountOfCounts& n = count_of_counts_[lengths_[node] - 1];
  if (before >= 1 && before <= 4) --n[before];
  if (before + 1 <= 4) ++n[before + 1];
}

void KnCounts::add_sequence(std::span<const uint32_t> words) {
  // contexts[k]: the node of the last k words; grows by one word per position.
  std::vector<uint32_t> contexts(order_, kNoNode);
  std::vector<uint32_t> grams(order_ + 1, kNoNode);
  contexts[0] = kRoot;
  contexts[1] = child_or_add(kRoot, kBegin);
  size_t known = 2;  // contexts[0..known) are set
  for (size_t i = 0; i <= words.size(); ++i) {
    const uint32_t word = i < words.size() ? words[i] : kEnd;
    const size_t highest = known;  // longest n-gram ending here, in words
    for (size_t k = highest; k >= 1; --k) grams[k] = child_or_add(contexts[k - 1], word);
    // The longest n-gram takes its raw count; a lower one gains a count only when the
    // word before it makes a combination never seen (its continuation count).
    bool fresh = counts_[grams[highest]] == 0;
    bump(grams[highest]);
    // A new "x y z" raises "y z"; if "y z" was already counted, the loop ends there, since y
    // before z has been credited to "z" before.
    for (size_t k = highest - 1; k >= 1 && fresh; --k) {
      fresh = counts_[grams[k]] == 0;
      bump(grams[k]);
    }
    for (size_t k = 1; k < order_ && k <= highest; ++k) contexts[k] = grams[k];
    if (known < order_) ++known;
  }
}

void KnCounts::release_index() {
  // Swapping with an empty vector gives the memory back, which clear would not.
  std::vector<uint64_t>().swap(keys_);
  std::vector<uint32_t>().swap(values_);
  std::vector<ContextStats>().swap(stats_);
}

Discounts KnCounts::discounts() const { return Discounts::estimate(count_of_counts_); }

}  // namespace qnl::model
