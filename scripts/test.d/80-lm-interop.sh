#!/usr/bin/env bash
# qnl-lm against the reference Python stack (transformers + peft on Debian's torch): token ids,
# log-probabilities with and without adapters, greedy tokens. Then the service end to end on the
# same model: a run trains an adapter, chat streams, and the exported adapter loads in peft.
# Makes its own venv in the build folder; the model comes from the hub through `qnl-lm fetch`,
# once for both checks.
set -euo pipefail
root="${QNL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${QNL_BUILD:-$root/build}"

if ! grep -q '^QNL_BUILD_LM:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "lm interop: skipped (qnl-lm is not part of this build)"
  exit 0
fi
exe="$build/lm/qnl-lm"
if [[ ! -x "$exe" ]]; then
  exe="$(find "$build" -name qnl-lm -type f -perm -u+x -print -quit)"
fi
if [[ -z "$exe" ]]; then
  echo "lm interop: qnl-lm is configured but was not built" >&2
  exit 1
fi

py="$(QNL_REF_VENV="$build/lm-reference-venv" bash "$root/bench/lm/reference_env.sh")"
"$py" "$root/bench/lm/interop_check.py" --qnl-lm "$exe" --threads 2

backend="$build/backend/qnl-backend"
if ! grep -q '^QNL_BUILD_BACKEND:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "backend lm check: skipped (qnl-backend is not part of this build)"
  exit 0
fi
if [[ ! -x "$backend" ]]; then
  echo "backend lm check: qnl-backend is configured but was not built" >&2
  exit 1
fi
"$py" "$root/bench/lm/backend_lm_check.py" --backend "$backend" --qnl-lm "$exe" --threads 2
