#!/usr/bin/env bash
# Page tests in Debian's Chromium against `qnl-desktop serve` and `qnl-backend` from the Release build.
set -euo pipefail
cd "$QNL_ROOT/e2e"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
[ -d node_modules/@playwright/test ] || npm ci --no-audit --no-fund
CI=1 QNL_DESKTOP="$QNL_BUILD/src/qnl-desktop" QNL_BACKEND="$QNL_BUILD/backend/qnl-backend" npx --no-install playwright test
