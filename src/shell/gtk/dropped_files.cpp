/*
 * Turns dropped URIs into local paths, then writes paths into a script that raises the page's drop
 * event. An entry that fails a check is skipped without stopping the rest.
 */
#include "shell/gtk/dropped_files.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "common/unicode_text.h"
#include "core/records.h"

namespace qnl::shell {
namespace {

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};

}  // namespace

std::vector<std::string> dropped_file_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* raw_host = nullptr;
    std::unique_ptr<gchar, GFreeDeleter> path(g_filename_from_uri(uri.c_str(), &raw_host, nullptr));
    // Takes ownership only after the call above has filled `raw_host`, so the host text is freed
    // on every `continue`.
    const std::unique_ptr<gchar, GFreeDeleter> host(raw_host);
    if (!path) continue;  // not a file URI, or malformed
    if (host && std::string_view(host.get()) != "localhost") continue;
    const std::string text(path.get());
    if (!is_valid_utf8(text)) continue;
    if (std::find(paths.begin(), paths.end(), text) == paths.end()) paths.push_back(text);
  }
  return paths;
}

std::string drop_event_script(const std::vector<std::string>& paths) {
  OrderedJson detail = {{"paths", paths}};
  // ASCII escapes keep U+2028 and U+2029 from ending the script's line in older engines.
  return "window.dispatchEvent(new CustomEvent(\"" + std::string(kDropEventName) +
         "\", {detail: " + detail.dump(-1, ' ', true) + "}));";
}

}  // namespace qnl::shell
