// Exact and near-duplicate removal over curated examples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/curated_example.h"

namespace qnl::backend {

// Completions shorter than this many words are compared only exactly: short texts share
// most shingles by chance.
inline constexpr size_t kNearDuplicateMinWords = 8;
// Largest Hamming distance between two SimHashes that still counts as near-duplicate.
inline constexpr int kNearDuplicateMaxDistance = 3;

// 64-bit SimHash over the word 3-shingles of `text` (single words when it has fewer than three).
uint64_t simhash(std::string_view text);

struct DedupeResult {
  std::vector<size_t> kept;  // indices of the examples kept, in order
  size_t exact = 0;          // same normalised completion and context as an earlier example
  size_t near = 0;           // completion within kNearDuplicateMaxDistance of an earlier one
};

// Keeps the first of each group of duplicates, in input order.
DedupeResult remove_duplicates(const std::vector<CuratedExample>& examples);

}  // namespace qnl::backend
