// Byte-pair merging of one word: its bytes' tokens merged pair by pair, the pair of lowest
// rank first (the leftmost among equals), with a priority queue rather than rescans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qnl::lm {

// What merge_word reuses from one word to the next.
struct BpeScratch {
  struct Symbol {
    int32_t id;
    int32_t prev;
    int32_t next;
    bool alive;
  };
  struct Candidate {
    int32_t rank;
    int32_t pos;  // the left symbol
    int32_t id;   // what the pair becomes
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : pos > other.pos;
    }
  };
  std::vector<Symbol> symbols;
  std::vector<Candidate> heap;
};

class BpeMerges {
 public:
  BpeMerges() { byte_ids_.fill(-1); }
  // Room for `count` merges; call before add.
  void reserve(std::size_t count);
  // Merge rank `rank`: tokens `left` and `right` become `merged`. A later merge of the same
  // pair replaces the earlier one, as the reference's map does.
  void add(int32_t left, int32_t right, int32_t rank, int32_t merged);
  // The token of a single byte.
  void set_byte_id(uint8_t byte, int32_t id) { byte_ids_[byte] = id; }
  // The token for bytes that have none; `fuse` makes a run of them one token.
  void set_unknown(int32_t id, bool fuse) {
    unknown_id_ = id;
    fuse_unknown_ = fuse;
  }
  // Appends the tokens of `word` after all merges. Bytes with no token and no unknown token
  // are left out, so their neighbours may merge (as the reference does).
  void merge_word(std::string_view word, BpeScratch& scratch, std::vector<int32_t>& ids) const;

 private:
  struct Entry {
    uint64_t key;
    int32_t rank;
    int32_t id;
  };
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static uint64_t key_of(int32_t left, int32_t right) {
    return (uint64_t{static_cast<uint32_t>(left)} << 32) | static_cast<uint32_t>(right);
  }
  std::size_t slot_of(uint64_t key) const;
  const Entry* find(int32_t left, int32_t right) const;

  // Pair -> (rank, merged id), open addressing with Fibonacci hashing: the lookup in the
  // inner loop of every word.
  std::vector<Entry> entries_;
  int bits_ = 0;
  std::array<int32_t, 256> byte_ids_{};
  int32_t unknown_id_ = -1;
  bool fuse_unknown_ = false;
};

}  // namespace qnl::lm
