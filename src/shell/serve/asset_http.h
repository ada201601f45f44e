// Serves an asset table over HTTP with cpp-httplib: every method, every path.
#pragma once

#include <httplib.h>

#include "assets/asset_table.h"

namespace qnl {

// Answers every request on `server` from `table`: the resolved asset (the landing page for
// unknown paths) with its content type, strong ETag, Cache-Control and "Vary:
// Accept-Encoding"; the stored Brotli bytes unchanged with "Content-Encoding: br" when the
// client accepts br, otherwise the decompressed bytes; 304 when a GET or HEAD names the
// current ETag. "Range" is ignored ("Accept-Ranges: none"): a GET always gets the whole
// body. `table` must outlive the server.
void install_asset_routes(httplib::Server& server, const AssetTable& table);

// The largest request body the server reads (and ignores) before answering.
inline constexpr std::size_t kMaxRequestBody = 8u << 20;

}  // namespace qnl
