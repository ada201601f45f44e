// The page the window shows instead of the application's pages when they must not run.
#pragma once

#include <string>

namespace qnl::shell {

// A page holding the one line "Quenloft cannot use its service: <line>." (HTML-escaped) and
// nothing else: no script, nothing it loads.
std::string refusal_page(const std::string& line);

}  // namespace qnl::shell
