// The command-line interface of qnl-desktop.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qnl {

// Runs one host command through the bridge, prints the answer as one line of compact JSON
// on `out` and returns 0 on success, 1 on rejection.
int invoke_command(const std::string& command, const std::string& args_text, std::ostream& out);

// Dispatches the process arguments: no argument opens the window, otherwise a subcommand.
int run_cli(int argc, char** argv);

}  // namespace qnl
