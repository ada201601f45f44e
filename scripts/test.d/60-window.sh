#!/usr/bin/env bash
# The real application window under Xvfb and openbox, driven through WebKitWebDriver: once
# with the release build and once with the sanitizer build when there is one. The pages' own
# requests go to the address they are built for, 127.0.0.1:8000, where one suite's fake backend
# listens (the history suite the real qnl-backend of the same build, and the closed-mid-run
# suite the one the window starts itself, training with this build's qnl-lm): the port must be
# free.
set -euo pipefail
root=${QNL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${QNL_BUILD:-$root/build}
artifacts=${QNL_WINDOW_ARTIFACTS:-$build/window-artifacts}

for tool in Xvfb openbox WebKitWebDriver xdotool xprop import node dbus-daemon dbus-monitor; do
  command -v "$tool" >/dev/null || { echo "window: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

run_suite() {
  local binary=$1 pictures=$2
  mkdir -p "$pictures"
  rm -f "$QNL_WINDOW_LOG"
  echo "window: $binary"
  # One file at a time: each has a display and windows of its own, but the pages of every
  # window reach the backend's default address, which the stranger test holds for a while.
  QNL_DESKTOP="$binary" QNL_WINDOW_ARTIFACTS="$pictures" QNL_WINDOW_LM="$build/lm/qnl-lm" node --test --test-concurrency=1 --test-reporter=spec "$root/tests/window/e2e/"
  # A sanitizer report at exit comes after the last WebDriver answer; only the log shows it.
  if grep -E "ERROR: (Address|Leak)Sanitizer|runtime error:" "$QNL_WINDOW_LOG"; then
    echo "window: the application reported a memory or undefined-behaviour error (see $QNL_WINDOW_LOG)"
    return 1
  fi
}

QNL_WINDOW_LOG="$artifacts/application.log" run_suite "$build/src/qnl-desktop" "$artifacts"
echo "window: screenshots in $artifacts"

asan_binary="${QNL_ASAN_BUILD:-$root/build-asan}/src/qnl-desktop"
if [ -x "$asan_binary" ]; then
  # GTK and its libraries keep caches until exit, so leaks are not checked here; any memory
  # error aborts the application and fails the suite.
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/window/e2e/ubsan.supp \
  QNL_WINDOW_LOG="$artifacts/sanitized/application.log" \
    run_suite "$asan_binary" "$artifacts/sanitized"
fi
