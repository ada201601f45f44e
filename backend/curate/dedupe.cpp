/*
 * Removes repeated examples in one pass, keeping the first of each group. A set of normalised
 * texts catches exact repeats; longer completions are then compared by SimHash, using band buckets
 * to find candidates without checking every pair. Only hashes of kept examples enter the buckets,
 * so a later example is measured against survivors. All of this state is local to one call, so
 * duplicates across calls are not seen.
 */
#include "curate/dedupe.h"

#include <bit>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "curate/text_units.h"

namespace qnl::backend {
namespace {

// FNV-1a: stable across runs and platforms, unlike std::hash.
uint64_t fnv1a(std::string_view text, uint64_t hash = 1469598103934665603ull) {
  // Passing the previous result as `hash` continues the same hash, so "a", " " and "b" in turn
  // give the value of "a b". The unsigned type keeps bytes from 0x80 up from being sign-extended.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Mixes the FNV value so every bit depends on every input byte.
uint64_t mix(uint64_t x) {
  // Each step can be undone, so different inputs stay different.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Four 16-bit bands: two hashes within distance 3 agree on at least one band.
constexpr int kBands = 4;
// Candidates compared per band bucket; bounds the work on templated texts.
constexpr size_t kMaxBucketCompare = 64;

}  // namespace

uint64_t simhash(std::string_view text) {
  const auto words = lower_words(text);
  if (words.empty()) return 0;
  int weights[64] = {};
  auto add = [&](uint64_t h) {
    // Each hash votes +1 or -1 on every bit position: bits 1, 1, 0 from three shingles sum to +1,
    // and the result bit is set. A tie leaves it 0.
    for (int bit = 0; bit < 64; ++bit) weights[bit] += ((h >> bit) & 1u) ? 1 : -1;
  };
  if (words.size() < 3) {
    for (const auto& w : words) add(mix(fnv1a(w)));
  } else {
    // Overlapping triples: 8 words give 6 shingles. The spaces hashed between words keep "ab c"
    // and "a bc" apart.
    for (size_t i = 0; i + 2 < words.size(); ++i) {
      uint64_t h = fnv1a(words[i]);
      h = fnv1a(" ", h);
      h = fnv1a(words[i + 1], h);
      h = fnv1a(" ", h);
      h = fnv1a(words[i + 2], h);
      add(mix(h));
    }
  }
  uint64_t result = 0;
  for (int bit = 0; bit < 64; ++bit) {
    if (weights[bit] > 0) result |= uint64_t{1} << bit;
  }
  return result;
}

DedupeResult remove_duplicates(const std::vector<CuratedExample>& examples) {
  DedupeResult result;
  std::unordered_set<std::string> seen_exact;
  std::unordered_map<uint64_t, std::vector<uint64_t>> buckets[kBands];
  for (size_t i = 0; i < examples.size(); ++i) {
    const CuratedExample& example = examples[i];
    std::string key = normalized_text(example.completion);
    // The separators mark where the completion and each turn end, so the same words divided
    // differently do not produce the same key.
    key.push_back('\x1f');
    for (const auto& turn : example.context) {
      key += normalized_text(turn.text);
      key.push_back('\x1e');
    }
    if (!seen_exact.insert(std::move(key)).second) {
      ++result.exact;
      continue;
    }
    // Only the completion is hashed, so two long replies can be near-duplicates even when their
    // contexts differ.
    if (count_words(example.completion) >= kNearDuplicateMinWords) {
      const uint64_t hash = simhash(example.completion);
      bool near = false;
      // Three changed bits can touch at most three of the four bands, so one still matches. A
      // larger kNearDuplicateMaxDistance would need more bands, as four changed bits could alter
      // all of them.
      for (int band = 0; band < kBands && !near; ++band) {
        const uint64_t band_key = (hash >> (band * 16)) & 0xFFFF;
        const auto found = buckets[band].find(band_key);
        if (found == buckets[band].end()) continue;
        const auto& candidates = found->second;
        // Looks at the newest entries only: a bucket of 100 is searched from index 36.
        const size_t from =
            candidates.size() > kMaxBucketCompare ? candidates.size() - kMaxBucketCompare : 0;
        for (size_t c = from; c < candidates.size(); ++c) {
          if (std::popcount(candidates[c] ^ hash) <= kNearDuplicateMaxDistance) {
            near = true;
            break;
          }
        }
      }
      if (near) {
        ++result.near;
        continue;
      }
      // Reached only for kept examples. If B is 3 bits from A, and C is 3 from B but 6 from A, B
      // is dropped and C is kept.
      for (int band = 0; band < kBands; ++band)
        buckets[band][(hash >> (band * 16)) & 0xFFFF].push_back(hash);
    }
    result.kept.push_back(i);
  }
  return result;
}

}  // namespace qnl::backend
