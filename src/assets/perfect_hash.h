// The hash-and-displace scheme shared by the asset table generator and the lookup.
#pragma once

#include <cstdint>
#include <string_view>

namespace qnl {

// The three values a key hashes to: `bucket` picks a displacement, `f1` and `f2` place the
// key within the table once the displacement is known.
struct KeyHash {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

// A bucket's displacement pair, chosen by the generator so that its keys land in free slots.
struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

namespace detail {

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr std::uint64_t rotl64(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

}  // namespace detail

// Hashes `key` with `seed`. Pure and allocation-free; identical at build time and run time.
constexpr KeyHash hash_key(std::string_view key, std::uint64_t seed) {
  std::uint64_t a = seed ^ 0x9e3779b97f4a7c15ULL;
  std::uint64_t b = ~seed ^ (static_cast<std::uint64_t>(key.size()) * 0xc2b2ae3d27d4eb4fULL);
  std::size_t i = 0;
  // Byte-wise assembly keeps the function constexpr and independent of endianness.
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i + j])) << (8 * j);
    }
    a = detail::mix64(a ^ word);
    b = detail::rotl64(b ^ word, 31) * 0x9e3779b97f4a7c15ULL;
  }
  std::uint64_t tail = 0;
  for (std::size_t j = 0; i + j < key.size(); ++j) {
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i + j])) << (8 * j);
  }
  a = detail::mix64(a ^ tail ^ 0x5bd1e9955bd1e995ULL);
  b = detail::mix64(b ^ detail::rotl64(tail, 17) ^ a);
  a = detail::mix64(a + b);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b >> 32)};
}

// The slot of a key in a table of `slots` entries (slots > 0), given its bucket's displacement.
constexpr std::uint32_t displaced_slot(const KeyHash& hash, const Displacement& d,
                                       std::uint32_t slots) {
  const std::uint64_t mixed = static_cast<std::uint64_t>(hash.f1) * d.d1 + hash.f2 + d.d2;
  return static_cast<std::uint32_t>(mixed % slots);
}

}  // namespace qnl
