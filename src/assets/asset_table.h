// The compiled-in asset table: Brotli-compressed page files keyed by URL path, with a
// static perfect-hash index. Everything here is constant data; nothing runs at start-up.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "assets/perfect_hash.h"

namespace qnl {

// The longest key a table may hold; the generator refuses longer paths.
inline constexpr std::size_t kMaxAssetKeyLength = 1024;

// One file of the page build.
struct AssetEntry {
  std::string_view key;           // "/connect/index.html": leading "/", no query
  std::uint64_t offset;           // where its compressed bytes start in the table's blob data
  std::uint64_t compressed_size;  // length of its Brotli stream
  std::uint64_t size;             // length of the original file
  std::string_view content_type;  // e.g. "text/html", decided when the table was built
  std::string_view etag;          // strong validator from the SHA-256 of the file, quoted
};

// The CSP source expression "'sha256-…'" of one script asset.
struct ScriptHash {
  std::string_view key;
  std::string_view source;
};

// The hashes of one page's inline scripts.
struct PageScriptHashes {
  std::string_view key;
  std::span<const std::string_view> sources;
};

// A generated table. Entries sit at their perfect-hash slots.
struct AssetTable {
  std::uint64_t seed;
  std::span<const Displacement> displacements;  // one per bucket
  std::span<const AssetEntry> entries;
  const unsigned char* blobs;  // all compressed streams, back to back
  std::size_t max_key_length;
  std::span<const ScriptHash> script_hashes;  // every ".js" asset, in bytewise key order
  std::span<const PageScriptHashes> page_script_hashes;
};

// The table built from the page build and linked into this program.
const AssetTable& embedded_assets();

// The entry stored under exactly `key`, or nullptr. One hash probe and one comparison;
// allocates nothing.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The compressed bytes of `entry`, which must belong to `table`.
std::string_view compressed_bytes(const AssetTable& table, const AssetEntry& entry);

}  // namespace qnl
