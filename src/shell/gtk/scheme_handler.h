// Serves the host's private URL scheme from the compiled-in asset table.
#pragma once

#include <webkit2/webkit2.h>

namespace qnl::shell {

// Registers the host scheme on `context` (as a secure origin, so pages get the secure-context
// web platform) and answers every method of every request through serve_asset.
void register_host_scheme(WebKitWebContext* context);

}  // namespace qnl::shell
