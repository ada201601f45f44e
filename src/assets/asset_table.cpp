/*
 * Finds an entry by its perfect-hash slot and cuts its compressed bytes out of the shared blob.
 */
#include "assets/asset_table.h"

namespace qnl {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  // Both sizes are divisors below, so empty spans must be refused first.
  if (table.entries.empty() || table.displacements.empty() || key.size() > table.max_key_length) {
    return nullptr;
  }
  const KeyHash hash = hash_key(key, table.seed);
  const Displacement& d = table.displacements[hash.bucket % table.displacements.size()];
  const AssetEntry& entry =
      table.entries[displaced_slot(hash, d, static_cast<std::uint32_t>(table.entries.size()))];
  // A key that is not in the table also hashes to some slot; only this comparison rejects it.
  return entry.key == key ? &entry : nullptr;
}

std::string_view compressed_bytes(const AssetTable& table, const AssetEntry& entry) {
  return {reinterpret_cast<const char*>(table.blobs) + entry.offset, entry.compressed_size};
}

}  // namespace qnl
