#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh <folder> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
mkdir -p "$dir"
# The page tree is compiled into the executables: bring its library copies
# and language table up to date first.
node prepare-ui.cjs >/dev/null
cmake -S . -B "$dir" -G Ninja -DKELVO_WERROR=ON "$@" >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log"
  exit 1
}
cmake --build "$dir" -j "$(nproc)"
