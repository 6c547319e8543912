#!/usr/bin/env bash
# Builds and runs every test: the normal build with its tests, the page tests
# in Chromium, then the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The tests of the real window under Xvfb (label "window") run after the
# others, alone, and once more when they fail: a page process that dies under
# a loaded machine shows in the first run's output (the executable's own
# output is printed with the failure), a fault in the product fails both.
run_ctest() {
  (cd "$1" && ctest --output-on-failure -j "$jobs" -LE window &&
    ctest --output-on-failure -L window --repeat until-pass:2)
}

scripts/build.sh build
run_ctest build

# The pages in Chromium, some against the real application (build/kelvo-harness).
bash scripts/test-e2e.sh

# The fuzz targets (clang 16, libFuzzer), built so that their build cannot
# break unseen, and run once over their committed corpora.
bash scripts/fuzz.sh build

scripts/build.sh build-asan -DKELVO_SANITIZE=ON -DKELVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest build-asan
