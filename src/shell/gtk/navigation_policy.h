// What the window does with a navigation: follow it, hand it to the system, or refuse it.
#pragma once

#include <string_view>

namespace qnl::shell {

enum class NavigationVerdict {
  follow,           // load it in the window
  open_externally,  // give the address to the system's default handler, load nothing
  refuse,           // load nothing
  save,             // a file the page made (an object URL): save it as a download
};

// The facts of one navigation request that the decision depends on.
struct NavigationRequest {
  bool new_window = false;    // it would open a new window (link target "_blank", window.open)
  bool link_click = false;    // started by activating a link
  unsigned mouse_button = 0;  // 0 for keyboard activation, 1 primary, 2 middle, 3 secondary
  bool alt = false;
  bool meta = false;  // the Meta or Super key
  std::string_view uri;
};

// Frames only ever show the host's own pages. Link clicks to http, https, mailto and tel
// addresses (with the primary button or the keyboard, without Alt or Meta; Control and
// Shift make no difference) go to the system's default handler; every other navigation
// away from the host is refused, and no new window is ever opened. An object URL that a host
// page made (a file it built or fetched, such as an exported bundle) is saved as a download.
NavigationVerdict decide_navigation(const NavigationRequest& request);

}  // namespace qnl::shell
