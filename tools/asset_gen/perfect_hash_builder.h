// Builds the hash-and-displace index of an asset table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assets/perfect_hash.h"

namespace qnl::asset_gen {

// A minimal perfect hash over a fixed key set: `slot_of[i]` is where key i lives.
struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;  // one per bucket
  std::vector<std::uint32_t> slot_of;       // indexed like the keys given
};

// The average number of keys per bucket; five keeps the displacement search short.
inline constexpr std::size_t kKeysPerBucket = 5;

// Finds displacements for `keys` (distinct) starting from `seed`. A seed under which two
// keys cannot be separated is followed by the next one, up to `seed_attempts` of them;
// nothing when all fail.
std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys,
                                              std::uint64_t seed, int seed_attempts = 16);

}  // namespace qnl::asset_gen
