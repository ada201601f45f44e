#include "shell/gtk/navigation_policy.h"

#include "shell/gtk/host_origin.h"
#include "shell/gtk/page_permissions.h"

namespace qnl::shell {

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  const bool plain_activation =
      request.link_click && request.mouse_button <= 1 && !request.alt && !request.meta;
  const bool external_link = plain_activation && url_opener_allows(request.uri);
  if (request.new_window) {
    return external_link ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
  }
  if (is_host_uri(request.uri)) return NavigationVerdict::follow;
  constexpr std::string_view kObjectUrlScheme = "blob:";
  if (request.uri.starts_with(kObjectUrlScheme) &&
      is_host_uri(request.uri.substr(kObjectUrlScheme.size()))) {
    return NavigationVerdict::save;
  }
  // A page of another origin would see the bridge, so the window never shows one. A link
  // the user activated still does what they expect: it opens in their browser.
  return external_link ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
}

}  // namespace qnl::shell
