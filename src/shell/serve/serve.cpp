#include "serve.h"

#include <cstdio>

namespace qnl {

int run_serve(const ServeOptions&) {
  std::fputs("qnl-desktop: serve is not available yet\n", stderr);
  return 1;
}

}  // namespace qnl
