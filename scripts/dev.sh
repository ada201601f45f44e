#!/usr/bin/env bash
# Installs what is missing, builds qnl-desktop and opens the application window.
#   scripts/dev.sh                     Release build in build/, then the window
#   QNL_BUILD_DIR=build-dev scripts/dev.sh
# Page storage (the local user id) persists under ${XDG_DATA_HOME:-~/.local/share}/qnl-desktop.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${QNL_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target qnl-desktop -j"$(nproc)"
app="$build/src/qnl-desktop"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<MSG
dev: no display to open the window on. Built $app.
To run it on a virtual X server (openbox manages the window, so full screen applies):

  xvfb-run -a -s "-screen 0 1920x1080x24" sh -c 'openbox & exec $app'

and, from another shell on the same display, take a picture with: import -window root shot.png
MSG
  exit 1
fi

exec "$app"
