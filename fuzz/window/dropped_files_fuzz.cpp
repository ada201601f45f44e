// The URI list of a drag from another application, one URI a line, through what the window
// makes of it: the local paths, and the script that names them to the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/unicode_text.h"
#include "shell/gtk/dropped_files.h"

using namespace qnl::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> uris(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      uris.emplace_back();
    } else if (data[i] != '\0') {  // a C string list cannot hold NUL
      uris.back() += static_cast<char>(data[i]);
    }
  }
  const std::vector<std::string> paths = dropped_file_paths(uris);
  for (const std::string& path : paths) {
    if (path.empty() || path.front() != '/' || !qnl::is_valid_utf8(path)) std::abort();
  }
  // Any list of paths must make a script, whatever their characters.
  if (drop_event_script(paths).empty()) std::abort();
  return 0;
}
