#!/usr/bin/env bash
# Runs the browser tests of the pages (tests/e2e/*.spec.cjs) headless with
# Debian's chromium through playwright-core. Prepares the page tree first.
# Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
node prepare-ui.cjs
mkdir -p build/e2e-screenshots
exec node --test --test-concurrency=2 --test-reporter=spec tests/e2e/*.spec.cjs
