#!/usr/bin/env bash
# Type check, lint and unit tests of the pages (web/). The lint covers all of web/: it takes
# a few seconds, so there is no need to narrow it to changed files.
set -euo pipefail
cd "${QNL_ROOT:-$(dirname "$0")/../..}/web"
npm run --silent typecheck
npm run --silent lint
npm test --silent
