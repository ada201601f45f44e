// Serves the host's private URL scheme from the compiled-in asset table.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace qnl::shell {

// Why the pages must not run at all (the backend address is held by another program), or
// nullopt when they may. Asked off the UI thread for every page; it may wait a moment.
using PageRefusal = std::function<std::optional<std::string>()>;

// Registers the host scheme on `context` (as a secure origin, so pages get the secure-context
// web platform) and answers every method of every request through serve_asset. While
// `refusal` (may be null) gives a reason, every page is instead one line saying it, under a
// policy that lets the page load and send nothing.
void register_host_scheme(WebKitWebContext* context, PageRefusal refusal);

}  // namespace qnl::shell
