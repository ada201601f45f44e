#include "page_permissions.h"

#include <glib.h>

#include <array>
#include <memory>
#include <string>

namespace qnl::shell {
namespace {

struct AllowedEntry {
  std::string_view command;
  Builtin builtin;
};

// Everything not listed here is denied; every entry applies only to the window "main".
constexpr std::array kAllowList{
    AllowedEntry{"plugin:dialog|open", Builtin::dialog_open},
    AllowedEntry{"plugin:opener|open_url", Builtin::opener_open_url},
    AllowedEntry{"plugin:shell|open", Builtin::shell_open},
};

constexpr std::string_view kGrantedWindow = "main";

struct RegexUnref {
  void operator()(GRegex* regex) const { g_regex_unref(regex); }
};

const GRegex* shell_open_pattern() {
  // PCRE through GLib: linear on long inputs, unlike a backtracking std::regex.
  static const std::unique_ptr<GRegex, RegexUnref> pattern(
      g_regex_new(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", G_REGEX_OPTIMIZE,
                  static_cast<GRegexMatchFlags>(0), nullptr));
  return pattern.get();
}

}  // namespace

bool is_builtin_name(std::string_view command) { return command.starts_with(kBuiltinPrefix); }

std::optional<Builtin> allowed_builtin(std::string_view command, std::string_view window_label,
                                       bool host_origin) {
  if (!host_origin || window_label != kGrantedWindow) return std::nullopt;
  for (const AllowedEntry& entry : kAllowList) {
    if (entry.command == command) return entry.builtin;
  }
  return std::nullopt;
}

bool url_opener_allows(std::string_view url) {
  // The address goes on as a C string: an embedded NUL would silently shorten it.
  if (url.find('\0') != std::string_view::npos) return false;
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

bool shell_open_allows(std::string_view target) {
  // GRegex needs a NUL-terminated UTF-8 subject; anything else cannot be a link target.
  if (target.find('\0') != std::string_view::npos) return false;
  if (!g_utf8_validate(target.data(), static_cast<gssize>(target.size()), nullptr)) return false;
  const GRegex* pattern = shell_open_pattern();
  if (!pattern) return false;
  const std::string subject(target);
  return g_regex_match(pattern, subject.c_str(), static_cast<GRegexMatchFlags>(0), nullptr);
}

}  // namespace qnl::shell
