// Answers any request for a page path from the compiled-in asset table.
#pragma once

#include <string>
#include <string_view>

namespace qnl {

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::string_view brotli;  // the stored compressed bytes (static storage)
  std::string etag;         // strong validator derived from the content hash, quoted
  // Decompresses the body; empty on failure.
  std::string body() const;
};

// Resolves `path` (query and fragment allowed) for any method. Paths with no asset get the
// landing page with status 200.
AssetResponse serve_asset(std::string_view method, std::string_view path);

}  // namespace qnl
