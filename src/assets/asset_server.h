// Answers any request for a page path from an asset table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "assets/asset_table.h"
#include "common/result.h"

namespace qnl {

// What the shells send back for one request. Views point into static table data.
struct AssetResponse {
  int status = 404;               // 200 with an asset; 404 only for a table without a landing page
  std::string_view key;           // the asset that answered, empty without one
  std::string_view content_type;  // the asset's media type ("text/plain" without an asset)
  std::string_view brotli;        // the stored compressed bytes, sendable as they are with `br`
  std::uint64_t size = 0;         // length of the decompressed body
  std::string_view etag;          // strong validator derived from the content hash, quoted

  // Decompresses the body into a fresh buffer; an internal error if the stored bytes do
  // not decode to exactly `size` bytes.
  Result<std::string> body() const;
};

// Resolves `path` (query and fragment allowed) in `table` the same way for any method.
// Paths with no asset get the landing page with status 200. Allocates nothing.
AssetResponse serve_asset(const AssetTable& table, std::string_view method, std::string_view path);

// serve_asset over the table compiled into this program.
AssetResponse serve_asset(std::string_view method, std::string_view path);

// Decompresses one Brotli stream that must expand to exactly `size` bytes.
Result<std::string> decompress_asset(std::string_view brotli, std::uint64_t size);

}  // namespace qnl
