#!/usr/bin/env bash
# Builds everything and opens the player launcher against a local demo
# publisher (see scripts/demo/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/demo/run.sh "$@"
