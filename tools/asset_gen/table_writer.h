// Writes a prepared asset table as C++ source and the blob data it embeds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "perfect_hash_builder.h"
#include "site_assets.h"

namespace qnl::asset_gen {

// Names of what the table defines.
struct TableNames {
  std::string function;  // C++ accessor in namespace qnl, e.g. "embedded_assets"
  std::string symbol;    // linker symbol of the blob data, e.g. "qnl_embedded_asset_blobs"
};

// Writes `<function>.bin` (every compressed stream back to back), `<function>.h` and
// `<function>.cpp` (which embeds the .bin with an assembler .incbin and holds the entries at
// their slots, the script hash list and the empty page hash map) into `out_dir`. False with
// `error` set when a file cannot be written.
bool write_table(const std::filesystem::path& out_dir, const TableNames& names,
                 const std::vector<PreparedAsset>& assets, const PerfectHash& hash,
                 std::string& error);

// `text` as a C++ string literal.
std::string cpp_literal(std::string_view text);

}  // namespace qnl::asset_gen
