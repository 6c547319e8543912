#!/usr/bin/env bash
# Rebuild cost of the workshop build: a release built from a copy of this
# repository with an empty .tools/build-cache, then the next release with
# nothing changed. Prints both times and their ratio (aim: second at most 25%
# of the first). Takes as long as a release build of the launcher.
#   bash bench/workshop/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
# Only the benchmark's own program; the workshop builds the launcher itself.
node prepare-ui.cjs >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
cmake --build build-bench --target workshop_bench >/dev/null
data=build-bench/data/workshop
rm -rf "$data"
mkdir -p "$data/ws"
# The files git sees in this checkout, committed or not, without ignored ones.
git -c core.quotepath=off ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then
      mkdir -p "$data/ws/$(dirname "$f")"
      cp "$f" "$data/ws/$f"
    fi
  done
ln -s "$(readlink -f node_modules)" "$data/ws/node_modules"
bash "$data/ws/scripts/workshop-tools.sh" >/dev/null
build-bench/bench/workshop_bench "$(cd "$data/ws" && pwd)" "$(pwd)/$data/config"
