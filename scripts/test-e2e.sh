#!/usr/bin/env bash
# Runs the browser tests of the pages (tests/e2e/*.spec.cjs) headless with
# Debian's chromium through playwright-core. Prepares the page tree and the
# generated page data first (needs a configured build folder).
# Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
node prepare-ui.cjs
# The pages read defaults generated from the application
# (frontend/generated/), and the tests' stand-in of the application the
# bound method names (build/bound-methods.json): bring both up to date.
build=${KELVO_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  echo "test-e2e: $build is not configured; build first: bash scripts/build.sh $build" >&2
  exit 1
fi
cmake --build "$build" --target kelvo-page-data-files kelvo-harness kelvo-player
mkdir -p build/e2e-screenshots
exec node --test --test-concurrency=2 --test-reporter=spec tests/e2e/*.spec.cjs
