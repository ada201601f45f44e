#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh

step() { printf '\n== %s\n' "$*"; }

step "build (release with assertions)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQNL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

step "unit and integration tests"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

step "build with address and undefined-behaviour sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNL_SANITIZE=ON -DQNL_WERROR=ON \
  -DQNL_BUILD_BENCH=OFF -DQNL_WEB_OUT="$root/web/out" >/dev/null
cmake --build build-asan -j"$jobs"

step "tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" -LE no_sanitize

for suite in scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  step "$(basename "$suite" .sh)"
  QNL_ROOT="$root" QNL_BUILD="$root/build" bash "$suite"
done

step "all suites passed"
