#include "shell/gtk/page_permissions.h"

#include <glib.h>

#include <array>
#include <memory>
#include <string>

#include "common/unicode_text.h"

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
      g_regex_new(R"(^((mailto:\w+)|(https?://\w+)).+)", G_REGEX_OPTIMIZE,
                  static_cast<GRegexMatchFlags>(0), nullptr));
  return pattern.get();
}

// A mail client may take any header or option from a mailto address, attachments included
// ("attach=/etc/passwd"): only a subject and a body may come with it, by their plain names.
bool mailto_parameters_allowed(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return true;
  std::string_view rest = url.substr(query + 1);
  // Some clients also split parameters at ";".
  if (rest.find(';') != std::string_view::npos) return false;
  while (true) {
    const size_t end = rest.find('&');
    const std::string_view parameter = rest.substr(0, end);
    const std::string_view name = parameter.substr(0, parameter.find('='));
    const bool allowed = parameter.empty() || equals_ignoring_ascii_case(name, "subject") ||
                         equals_ignoring_ascii_case(name, "body");
    if (!allowed) return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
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
  if (url.starts_with("mailto:")) return mailto_parameters_allowed(url);
  for (std::string_view prefix : {"tel:", "http://", "https://"}) {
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
  if (!g_regex_match(pattern, subject.c_str(), static_cast<GRegexMatchFlags>(0), nullptr))
    return false;
  return !target.starts_with("mailto:") || mailto_parameters_allowed(target);
}

}  // namespace qnl::shell
