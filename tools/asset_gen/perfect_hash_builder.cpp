/*
 * Gives each of n distinct keys its own slot from 0 to n - 1, leaving no slot empty. Keys are
 * grouped into buckets by hash, and each bucket then gets a displacement pair that moves its keys
 * together onto free slots. build_perfect_hash runs try_seed with successive seeds until one
 * works; the result carries that seed, because its displacements hold only for hashes made with
 * it.
 */
#include "perfect_hash_builder.h"

#include <algorithm>
#include <numeric>

namespace qnl::asset_gen {
namespace {

// Places every bucket, largest first, at the first displacement whose slots are all free.
std::optional<PerfectHash> try_seed(const std::vector<std::string>& keys, std::uint64_t seed) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  // Rounds up: 11 keys give (11 + 4) / 5 = 3 buckets.
  const std::size_t bucket_count =
      std::max<std::size_t>(1, (keys.size() + kKeysPerBucket - 1) / kKeysPerBucket);

  std::vector<KeyHash> hashes;
  hashes.reserve(keys.size());
  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::uint32_t i = 0; i < n; ++i) {
    hashes.push_back(hash_key(keys[i], seed));
    buckets[hashes.back().bucket % bucket_count].push_back(i);
  }
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  // Big buckets need several free slots at once, so they go first, while the table is still mostly
  // empty. The stable sort keeps ties in index order, which makes the result repeatable.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  PerfectHash result{seed, std::vector<Displacement>(bucket_count, Displacement{0, 0}),
                     std::vector<std::uint32_t>(keys.size(), 0)};
  std::vector<bool> taken(n, false);
  std::vector<std::uint32_t> placed;
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool found = false;
    for (std::uint32_t d1 = 0; d1 < n && !found; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !found; ++d2) {
        placed.clear();
        const Displacement d{d1, d2};
        for (std::uint32_t key : members) {
          const std::uint32_t slot = displaced_slot(hashes[key], d, n);
          // Two keys of one bucket can meet on the same slot. `taken` does not show that yet, as
          // it is updated only after the whole bucket fits.
          if (taken[slot] || std::find(placed.begin(), placed.end(), slot) != placed.end()) break;
          placed.push_back(slot);
        }
        if (placed.size() != members.size()) continue;
        for (std::size_t k = 0; k < members.size(); ++k) {
          taken[placed[k]] = true;
          result.slot_of[members[k]] = placed[k];
        }
        result.displacements[b] = d;
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys,
                                              std::uint64_t seed, int seed_attempts) {
  for (int attempt = 0; attempt < seed_attempts; ++attempt) {
    if (auto hash = try_seed(keys, seed + static_cast<std::uint64_t>(attempt))) return hash;
  }
  return std::nullopt;
}

}  // namespace qnl::asset_gen
