#!/usr/bin/env bash
# Makes a source tree a working workshop for the administrator edition's
# build command: links the build tool and the script runner installed on this
# machine into its .tools folder and makes the folder for the compiler cache.
# Downloads nothing.
#
#   bash scripts/workshop-tools.sh [WORKSHOP]     (default: this repository)
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
if [[ ! -f $root/CMakeLists.txt || ! -f $root/prepare-ui.cjs ]]; then
  echo "workshop-tools: $root is not a Kelvo Launcher source tree" >&2
  exit 1
fi

# The tool's real file, so that it finds its own installation from .tools.
installed() {
  local found
  found=$(command -v "$1") || {
    echo "workshop-tools: $1 is not installed (bash scripts/setup.sh installs it)" >&2
    exit 1
  }
  readlink -f "$found"
}

tools=$root/.tools
mkdir -p "$tools/cmake/bin" "$tools/node" "$tools/build-cache"
ln -sfn "$(installed cmake)" "$tools/cmake/bin/cmake"
ln -sfn "$(installed ninja)" "$tools/cmake/bin/ninja"
ln -sfn "$(installed node)" "$tools/node/node"
# The compiler cache is optional; builds without it only take longer.
if command -v ccache >/dev/null; then
  ln -sfn "$(readlink -f "$(command -v ccache)")" "$tools/cmake/bin/ccache"
fi

# The page libraries come from npm's local cache, never from the network.
if [[ ! -e $root/node_modules ]]; then
  (cd "$root" && npm ci --offline --no-audit --no-fund) || {
    echo "workshop-tools: the page libraries are not in npm's cache; run npm ci in $root" >&2
    exit 1
  }
fi
echo "workshop ready: $root"
