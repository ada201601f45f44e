#!/usr/bin/env bash
# Type check and unit tests of the pages (web/).
set -euo pipefail
cd "${QNL_ROOT:-$(dirname "$0")/../..}/web"
npm run --silent typecheck
npm test --silent
