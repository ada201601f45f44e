// A page message, as posted by page script, through everything the window does with it
// before any command runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/navigation_policy.h"
#include "shell/gtk/open_dialog_options.h"
#include "shell/gtk/page_permissions.h"

using namespace qnl::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)url_opener_allows(text);
  (void)shell_open_allows(text);
  (void)decide_navigation(
      {.new_window = size % 2 == 0, .link_click = true, .mouse_button = 1, .uri = text});

  std::optional<BridgeCall> call = decode_bridge_call(text);
  if (!call) return 0;
  (void)allowed_builtin(call->command, "main", true);
  // Every answer must encode, whatever bytes a value carries.
  const std::string answer = encode_bridge_answer(true, call->args);
  if (answer.empty()) std::abort();

  OpenDialogOptions options;
  if (decode_open_dialog_options(call->args, options)) {
    for (const FileFilter& filter : options.filters) {
      for (const std::string& extension : filter.extensions) {
        // The pattern may hold only the accepted characters and the case brackets.
        for (char c : extension_pattern(extension)) {
          const bool known = c == '*' || c == '.' || c == '[' || c == ']' || c == '_' || c == '-' ||
                             c == '+' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                             (c >= 'A' && c <= 'Z');
          if (!known) std::abort();
        }
      }
    }
  }
  return 0;
}
