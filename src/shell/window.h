// The desktop window shell.
#pragma once

namespace qnl {

struct WindowOptions {
  bool automation = false;  // let WebDriver control the window (testing only)
};

// Opens the main window and runs the event loop; returns the process exit status.
int run_window(int argc, char** argv, const WindowOptions& options);

}  // namespace qnl
