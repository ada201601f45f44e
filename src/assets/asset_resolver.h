// Maps a request path to the asset that answers it.
#pragma once

#include <string_view>

#include "assets/asset_table.h"

namespace qnl {

// The entry that answers a request for `target`: a URL path, percent-encoded or not, that may
// carry a query and a fragment (an absolute URL's scheme and authority are skipped). Tries
// the path itself, then with ".html", then with "/index.html", then the landing page
// "/index.html"; nullptr only when the table has no landing page. Allocates nothing.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view target);

}  // namespace qnl
