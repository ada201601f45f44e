#!/usr/bin/env bash
# Installs what is missing, builds, and opens the application window, which starts the
# backend service when none answers and stops it again when it closes.
#   scripts/dev.sh            your own home: Messages, Mail and notes where they are
#   scripts/dev.sh --demo     a generated sample home (one invented person's messages, sent
#                             mail and notes), to see the whole flow without your own data
#   QNL_BUILD_DIR=build-dev scripts/dev.sh     another build folder
#   QNL_DEMO_SEED=7 scripts/dev.sh --demo      another sample person's wording
# Without a display it says how to run under Xvfb and serves the pages on
# http://127.0.0.1:8080 instead (outside the host: no local sources there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

demo=0
case "${1:-}" in
  "") ;;
  --demo) demo=1 ;;
  -h | --help)
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "dev: unknown option $1 (try --demo or --help)" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh

build=${QNL_BUILD_DIR:-build}
targets=(qnl-desktop qnl-backend qnl-lm)
((demo)) && targets+=(qnl-demo-home)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQNL_BUILD_SHELL=ON >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"
# The backend trains and serves the language model with this build's qnl-lm.
export QNL_LM="$root/$build/lm/qnl-lm"
app="$root/$build/src/qnl-desktop"
backend="$root/$build/backend/qnl-backend"

if ((demo)); then
  demo_home="$root/$build/demo-home"
  "$root/$build/tools/demo_home/qnl-demo-home" "$demo_home" --seed "${QNL_DEMO_SEED:-1}"
  # The window, its commands and the backend's default data folder all follow HOME.
  export HOME="$demo_home" XDG_DATA_HOME="$demo_home/.local/share"
fi

# The pages are built to reach the backend on the loopback host, port 8000. The window looks
# after it itself (as the installed application does): it uses one that already answers
# there, or starts this build's qnl-backend and stops it when it closes.
unset QNL_API_URL
export QNL_BACKEND="$backend"
state_dir="${XDG_DATA_HOME:-$HOME/.local/share}/quenloft"
backend_answers() { curl -s -o /dev/null --max-time 1 --noproxy '*' http://127.0.0.1:8000/; }
backend_pid=
wm_pid=
stop_started() {
  [ -n "$wm_pid" ] && kill -TERM "$wm_pid" 2>/dev/null
  if [ -n "$backend_pid" ] && kill -0 "$backend_pid" 2>/dev/null; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
}
trap stop_started EXIT
trap 'exit 130' INT TERM
running=0
if backend_answers; then
  running=1
  echo "dev: a backend already answers on http://127.0.0.1:8000; using it (none is started)"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<MSG
dev: no display to open the window on. To run the window on a virtual X server:

  xvfb-run -a -s "-screen 0 1920x1080x24" scripts/dev.sh $([ "$demo" = 1 ] && echo --demo)

(and from another shell on that display, take a picture with: import -window root shot.png)

Meanwhile the pages are served at http://127.0.0.1:8080/welcome for a browser on this
machine; outside the window they cannot read local sources. Ctrl-C stops both.
MSG
  # Outside the window nobody looks after the backend: start it here unless one answers.
  if ((!running)); then
    echo "dev: starting qnl-backend on http://127.0.0.1:8000; its data and log: $state_dir"
    mkdir -p "$state_dir" && chmod 700 "$state_dir"
    (umask 077 && exec "$backend" --port 8000 --data-dir "$state_dir/storage" >>"$state_dir/backend.log" 2>&1) &
    backend_pid=$!
    for _ in $(seq 200); do
      backend_answers && break
      kill -0 "$backend_pid" 2>/dev/null || { echo "dev: qnl-backend did not start:" >&2; tail -n 5 "$state_dir/backend.log" >&2; exit 1; }
      sleep 0.1
    done
  fi
  "$app" serve --port 8080
  exit $?
fi

((running)) || echo "dev: the window starts qnl-backend on http://127.0.0.1:8000; its data and log: $state_dir"
# Under a bare X server (xvfb-run) a window manager makes full screen apply. Without one, xprop
# still prints "no such atom on any window.", so match the window id it prints only when one runs.
if [ -n "${DISPLAY:-}" ] && command -v openbox >/dev/null 2>&1 && ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id #"; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
fi
"$app"
