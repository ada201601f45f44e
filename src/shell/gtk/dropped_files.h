// Files dropped on the window: the local paths behind the dropped URIs, and how the page
// hears of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qnl::shell {

// The window event that carries the dropped paths to the page, as detail.paths.
inline constexpr std::string_view kDropEventName = "qnl-host-drop";

// The local paths of `uris` in order, each once: file URIs without a host or with
// "localhost", whose path is well-formed UTF-8 (the page names it back as JSON text). Other
// URIs are left out.
std::vector<std::string> dropped_file_paths(const std::vector<std::string>& uris);

// A script that dispatches kDropEventName on the page's window with `paths`.
std::string drop_event_script(const std::vector<std::string>& paths);

}  // namespace qnl::shell
