/*
 * Implements run_window for windowless builds: it reports the failure on stderr and returns 1.
 */
#include <cstdio>

#include "core/app_config.h"
#include "shell/window.h"

namespace qnl {

int run_window(int, char**, const WindowOptions&) {
  std::fprintf(stderr, "%s: running the application failed: built without the window\n",
               kPackageName);
  return 1;
}

}  // namespace qnl
