#!/usr/bin/env bash
# Builds the Debian package (CPack's DEB generator over the CMake install rules) from the
# Release build in build/ and prints its path. Only what the package holds is built; an
# already built tree is reused as it is.
#   QNL_BUILD_DIR=other scripts/package.sh     another build folder
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QNL_BUILD_DIR:-build}
[[ $build = /* ]] || build=$(pwd)/$build

if [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/setup.sh >&2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQNL_WERROR=ON >&2
fi
cmake --build "$build" --target qnl-desktop qnl-backend qnl_desktop_files -j"$(nproc)" >&2

rm -f "$build"/qnl-desktop_*.deb
(cd "$build" && cpack -G DEB >&2)
debs=("$build"/qnl-desktop_*.deb)
[ -f "${debs[0]}" ] || { echo "package: cpack made no package" >&2; exit 1; }
echo "${debs[0]}"
