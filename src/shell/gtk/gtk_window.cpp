#include <cstdio>

#include "window.h"

namespace qnl {

int run_window(int, char**, const WindowOptions&) {
  std::fputs("qnl-desktop: the window is not available yet; use `qnl-desktop invoke`\n", stderr);
  return 1;
}

}  // namespace qnl
