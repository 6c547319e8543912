#!/usr/bin/env bash
# The libFuzzer targets (clang 16; scripts/setup.sh installs it).
#
#   scripts/fuzz.sh build            builds them in build-fuzz and runs each
#                                    once over its committed corpus
#   scripts/fuzz.sh run NAME [SECS]  fuzzes one target (default 600 s) from a
#                                    copy of its corpus in tests/fuzz/out/NAME
#   scripts/fuzz.sh merge NAME       minimises tests/fuzz/out/NAME back into
#                                    the committed corpus
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz
targets=(json verify trailer ftp_reply sftp_packet gzip zstd version harness_request page_address)

configure() {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVO_FUZZ=ON -DKELVO_TESTS=OFF -DKELVO_BENCH=OFF >/dev/null
  cmake --build "$dir"
}

case "${1:-}" in
  build)
    configure
    for t in "${targets[@]}"; do
      "$dir/tests/fuzz/fuzz_$t" -runs=0 -malloc_limit_mb=256 "tests/fuzz/corpus/$t" 2>&1 | tail -n 1
    done
    ;;
  run)
    name=${2:?target name}
    secs=${3:-600}
    configure
    mkdir -p "tests/fuzz/out/$name"
    cp -n "tests/fuzz/corpus/$name"/* "tests/fuzz/out/$name/" 2>/dev/null || true
    "$dir/tests/fuzz/fuzz_$name" "tests/fuzz/out/$name" -max_total_time="$secs" -malloc_limit_mb=256 \
      -timeout=10 -print_final_stats=1
    ;;
  merge)
    name=${2:?target name}
    tmp=$(mktemp -d)
    "$dir/tests/fuzz/fuzz_$name" -set_cover_merge=1 "$tmp" "tests/fuzz/corpus/$name" "tests/fuzz/out/$name"
    rm -rf "tests/fuzz/corpus/$name"
    mv "$tmp" "tests/fuzz/corpus/$name"
    ;;
  *)
    sed -n '2,10p' "$0"
    exit 2
    ;;
esac
