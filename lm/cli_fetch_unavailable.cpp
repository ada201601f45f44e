// fetch when the program is built without the hub library.
#include "cli_commands.h"

namespace qnl::lm {

int run_fetch(const CliArgs& /*args*/) { return fail("fetch is not available in this build"); }

}  // namespace qnl::lm
