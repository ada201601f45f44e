/*
 * Forwards each request to the three-argument serve_asset with the embedded table.
 */
#include "assets/asset_server.h"

namespace qnl {

AssetResponse serve_asset(std::string_view method, std::string_view path) {
  return serve_asset(embedded_assets(), method, path);
}

}  // namespace qnl
