// Reads a page build's output folder and prepares each file for the asset table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qnl::asset_gen {

// One file of the page build, ready to embed.
struct PreparedAsset {
  std::string key;           // "/connect/index.html"
  std::string brotli;        // its bytes compressed with Brotli, verified to decode back
  std::uint64_t size = 0;    // length of the original bytes
  std::string content_type;  // by extension, else by content
  std::string sha256;        // raw 32-byte digest of the original bytes
};

// Every regular file under `root` as a key (its path relative to `root`, with a leading
// "/" and "/" separators), in bytewise key order. Symbolic links to directories are not
// followed. False with `error` set when the folder cannot be walked or a key is too long.
bool list_site_files(const std::filesystem::path& root, std::vector<std::string>& keys,
                     std::string& error);

// Reads and compresses the file behind `key` under `root`. False with `error` set when it
// cannot be read or compressed.
bool prepare_asset(const std::filesystem::path& root, const std::string& key, PreparedAsset& asset,
                   std::string& error);

// prepare_asset for every key, on `threads` threads; results in the order of `keys`.
bool prepare_assets(const std::filesystem::path& root, const std::vector<std::string>& keys,
                    unsigned threads, std::vector<PreparedAsset>& assets, std::string& error);

// The CSP source expression "'sha256-<Base64 of digest>'" for a raw SHA-256 digest.
std::string script_hash_source(const std::string& sha256);

// The quoted strong ETag for a raw SHA-256 digest.
std::string etag_for(const std::string& sha256);

}  // namespace qnl::asset_gen
