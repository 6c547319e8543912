#!/usr/bin/env bash
# Builds the launcher and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build
exec build/kelvo-player "$@"
