#!/usr/bin/env bash
# Short runs of every libFuzzer target.
set -euo pipefail
bash "$QNL_ROOT/scripts/fuzz.sh"
