/*
 * Merges live in a hash table keyed by the token pair. merge_word lays the word's bytes out as a
 * linked list inside a vector and lets a heap of candidates choose the next pair to join. Only the
 * caller's scratch and output change, so the table can serve many words.
 */
#include "text/bpe_merges.h"

#include <algorithm>
#include <functional>

namespace qnl::lm {

// Picks a power of two at least twice `count`, never below 16: 100 merges get 256 slots, as 128 is
// less than 200. Earlier entries are wiped.
void BpeMerges::reserve(std::size_t count) {
  bits_ = 4;
  while ((std::size_t{1} << bits_) < count * 2) ++bits_;
  entries_.assign(std::size_t{1} << bits_, Entry{kEmpty, 0, 0});
}

std::size_t BpeMerges::slot_of(uint64_t key) const {
  const std::size_t mask = entries_.size() - 1;
  // The top bits_ bits of the product choose the slot, and collisions step on with wrap-around.
  // The search ends at the key or at an empty slot, so the table must never be full.
  auto at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits_));
  while (entries_[at].key != key && entries_[at].key != kEmpty) at = (at + 1) & mask;
  return at;
}

void BpeMerges::add(int32_t left, int32_t right, int32_t rank, int32_t merged) {
  if (entries_.empty()) reserve(16);
  const uint64_t key = key_of(left, right);
  entries_[slot_of(key)] = {key, rank, merged};
}

const BpeMerges::Entry* BpeMerges::find(int32_t left, int32_t right) const {
  if (entries_.empty()) return nullptr;
  const Entry& entry = entries_[slot_of(key_of(left, right))];
  return entry.key == kEmpty ? nullptr : &entry;
}

void BpeMerges::merge_word(std::string_view word, BpeScratch& scratch,
                           std::vector<int32_t>& ids) const {
  auto& symbols = scratch.symbols;
  symbols.clear();
  for (const char c : word) {
    int32_t id = byte_ids_[static_cast<uint8_t>(c)];
    if (id < 0) {
      if (unknown_id_ < 0) continue;
      if (fuse_unknown_ && !symbols.empty() && symbols.back().id == unknown_id_) continue;
      id = unknown_id_;
    }
    const auto at = static_cast<int32_t>(symbols.size());
    symbols.push_back({id, at - 1, at + 1, true});
  }
  if (symbols.empty()) return;
  symbols.back().next = -1;

  auto& heap = scratch.heap;
  heap.clear();
  const auto push = [&](int32_t pos) {
    const int32_t next = symbols[pos].next;
    if (next < 0) return;
    if (const Entry* merge = find(symbols[pos].id, symbols[next].id)) {
      heap.push_back({merge->rank, pos, merge->id});
      std::push_heap(heap.begin(), heap.end(), std::greater<>{});
    }
  };
  for (int32_t pos = 0; pos + 1 < static_cast<int32_t>(symbols.size()); ++pos) push(pos);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    const BpeScratch::Candidate top = heap.back();
    heap.pop_back();
    auto& left = symbols[top.pos];
    if (!left.alive || left.next < 0) continue;
    // Stale when either side has merged since this candidate was queued.
    const Entry* merge = find(left.id, symbols[left.next].id);
    // Without this check a queued pair could be joined after one side had changed.
    if (merge == nullptr || merge->id != top.id || merge->rank != top.rank) continue;
    auto& right = symbols[left.next];
    // The left symbol takes over the pair and the right one is only unlinked, so positions in the
    // heap stay valid.
    left.id = top.id;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = top.pos;
    if (left.prev >= 0) push(left.prev);
    push(top.pos);
  }
  // Only right-hand symbols are ever unlinked, so symbol 0 still heads the list.
  for (int32_t pos = 0; pos >= 0; pos = symbols[pos].next) ids.push_back(symbols[pos].id);
}

}  // namespace qnl::lm
