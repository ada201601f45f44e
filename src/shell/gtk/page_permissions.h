// Which built-in shell features pages may call, and the scopes that narrow them.
#pragma once

#include <optional>
#include <string_view>

namespace qnl::shell {

// The built-in features the window offers to its pages.
enum class Builtin {
  dialog_open,      // "plugin:dialog|open": the native file-open dialog
  opener_open_url,  // "plugin:opener|open_url": a URL in the system's default handler
  shell_open,       // "plugin:shell|open": a link target in the system's default handler
};

// The prefix that marks a built-in feature among command names.
inline constexpr std::string_view kBuiltinPrefix = "plugin:";

// True when `command` names a built-in feature (allowed or not) rather than a host command.
bool is_builtin_name(std::string_view command);

// The built-in that `command` names when the allow-list grants it to `window_label` for a
// page of the host's own origin; nothing when it is denied or unknown.
std::optional<Builtin> allowed_builtin(std::string_view command, std::string_view window_label,
                                       bool host_origin);

// True when the URL opener may hand `url` to the system: "mailto:*", "tel:*", "http://*"
// or "https://*"; a mailto address may carry only "subject" and "body" parameters.
bool url_opener_allows(std::string_view url);

// True when shell link opening may hand `target` to the system: it must match
// ^((mailto:\w+)|(https?://\w+)).+ and a mailto address may carry only "subject" and "body"
// parameters.
bool shell_open_allows(std::string_view target);

}  // namespace qnl::shell
