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

# Every program the README, the scripts and the benchmarks name is where they
# name it, now that the normal and the fuzz builds are done.
python3 tests/named_paths_check.py .

scripts/build.sh build-asan -DKELVO_SANITIZE=ON -DKELVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The sanitizer build's C++ tests, without the real window: WebKit's
# JavaScript engine releases its shared pointers through the instrumented copy
# of libstdc++'s shared-pointer code that the executable exports, with type
# information hidden from it, and the vptr check stops the process on those
# objects (a report about WebKit's classes, not ours, and one that UBSan's
# suppressions cannot name: the object's type is unknown to it). The window
# tests run in the normal build above.
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE window)
