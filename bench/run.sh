#!/usr/bin/env bash
# Runs the benchmarks and prints each result next to its baseline measured in
# the same run. Usage: bash bench/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
data=build-bench/data/manifest
mkdir -p "$data"
[ -f "$data/envelope.json" ] || build-bench/bench/manifest_bench generate "$data"

ours=$(build-bench/bench/manifest_bench measure "$data" "$runs")
base=$(/usr/bin/env python3 - "$data/payload.json" "$runs" <<'PY'
import json, resource, statistics, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    with open(path, "rb") as f:
        json.load(f)
    times.append((time.perf_counter() - t0) * 1000)
print(json.dumps({"median_ms": statistics.median(times),
                  "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
PY
)
/usr/bin/env python3 - "$ours" "$base" <<'PY'
import json, sys
o, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
env = o["envelope_bytes"]
print("manifest load: verify + decode + validate vs python3 json.load of the payload")
print(f"  entries            {o['entries']}")
print(f"  envelope           {env / 2**20:.1f} MiB")
print(f"  ours (median)      {o['median_ms']:.1f} ms")
print(f"  python3 json.load  {b['median_ms']:.1f} ms")
print(f"  speed-up           {b['median_ms'] / o['median_ms']:.2f}x (aim >= 4x)")
print(f"  floor              {o['floor_ms']:.1f} ms (read + base64 + SHA-512 of the payload)")
print(f"  ours / floor       {o['median_ms'] / o['floor_ms']:.2f}x (aim <= 2x)")
peak = (o['peak_rss_kib'] - o['start_rss_kib']) * 1024
print(f"  peak memory        {peak / 2**20:.1f} MiB above start = {peak / env:.2f}x envelope (aim < 4x)")
PY

# The update engine and packer benchmark (bench/engine/run.sh --size-mb N for
# a smaller client).
bash bench/engine/run.sh

# Bytes of update checks against nginx, and the window's start-up.
bash bench/wire/run.sh --build build-bench
bash bench/startup/run.sh --build build-bench
