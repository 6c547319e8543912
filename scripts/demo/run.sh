#!/usr/bin/env bash
# Builds everything and opens the player launcher against a local demo
# publisher: a sample client packed with a fresh key and served on
# 127.0.0.1, and a player launcher whose settings point at it. The demo's
# files live in build/demo (recreated on every run).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build
exec build/tools/demo/kelvo-demo build/demo build/kelvo-player
