#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one.
#   scripts/fuzz.sh            short smoke run (fixed number of inputs per target)
#   scripts/fuzz.sh 600        about 600 seconds per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, skipping"
  exit 0
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNL_FUZZ=ON \
  -DQNL_WERROR=OFF -DQNL_BUILD_BENCH=OFF -DQNL_BUILD_BACKEND=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz --target qnl_fuzzers -j"$(nproc)"

while IFS='=' read -r target dir; do
  [ -n "$target" ] || continue
  exe=$(find build-fuzz/fuzz -type f -name "$target" -perm -u+x | head -n1)
  corpus=$(mktemp -d)
  seeds=()
  [ -d "$dir/corpus-seed/$target" ] && seeds=("$dir/corpus-seed/$target")
  if [ -n "$seconds" ]; then
    limit=(-max_total_time="$seconds")
  else
    limit=(-runs=20000)
  fi
  echo "fuzz: $target ${limit[*]}"
  "$exe" "${limit[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
  rc=${PIPESTATUS[0]}
  rm -rf "$corpus"
  [ "$rc" -eq 0 ] || { echo "fuzz: $target failed"; exit "$rc"; }
done < build-fuzz/fuzzers.txt
