#!/usr/bin/env bash
# Start-up benchmark under Xvfb: time from exec to the first frame that shows
# the splash, median of N starts, next to a minimal WebKitGTK window showing a
# static page with the splash's background, built in the same run; then the
# memory of the idle launcher's process tree (launcher and web processes).
#
# Usage: bash bench/startup/run.sh [--runs N] [--settle S] [--build DIR]
#   --runs    starts per side (default 10)
#   --settle  seconds after start-up before the memory is read (default 8)
#   --build   an existing build folder (default: build-bench in Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=10
settle=8
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    *) echo "usage: $0 [--runs N] [--settle S] [--build DIR]" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
  build=$root/build-bench
fi
probe=$build/bench/startup_probe
baseline=$build/bench/startup_baseline
player=$build/kelvo-player

tmp=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The baseline page: the splash's own background, nothing else.
bg=$(sed -n 's/^ *background: \(radial-gradient([^;]*)\);/\1/p' frontend/css/splash.css | head -1)
cat >"$tmp/page.html" <<HTML
<!DOCTYPE html><html><head><meta charset="utf-8"><title>baseline</title>
<style>html, body { margin: 0; height: 100%; } body { background: $bg; }</style>
</head><body></body></html>
HTML

# Xvfb picks a free display itself and names it (no race with other servers).
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$tmp/display")"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

# The launcher starts with a fresh data folder of its own and no release
# source, as a player's copy does before its first configuration.
export XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run GSETTINGS_BACKEND=memory
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The colours the page's background gives at the sample points, read from
# the settled baseline window (a busy machine may need a second, longer look).
dark() { for v in $1; do [ "$v" -lt 100 ] || return 1; done; }
reference=$("$probe" colors 5000 -- "$baseline" "$tmp/page.html")
dark "$reference" || reference=$("$probe" colors 20000 -- "$baseline" "$tmp/page.html")
dark "$reference" || { echo "the baseline page never showed: $reference" >&2; exit 1; }
echo "start-up benchmark: median of $runs starts, 1130 x 675 under Xvfb"
echo "  cores $(nproc), load $(cat /proc/loadavg)"
echo "  splash background at the sample points: $reference"

# One warm-up start each, then the two sides alternate, so that other work
# on the machine weighs on both alike.
"$probe" first-frame "$reference" 60000 -- "$baseline" "$tmp/page.html" >/dev/null
"$probe" first-frame "$reference" 60000 -- "$player" >/dev/null
for _ in $(seq "$runs"); do
  "$probe" first-frame "$reference" 60000 -- "$baseline" "$tmp/page.html" >>"$tmp/base.txt"
  "$probe" first-frame "$reference" 60000 -- "$player" >>"$tmp/ours.txt"
done
mem_base=$("$probe" first-frame "$reference" 60000 --rss $((settle * 1000)) -- "$baseline" "$tmp/page.html")
mem_ours=$("$probe" first-frame "$reference" 60000 --rss $((settle * 1000)) -- "$player")

python3 - "$tmp/base.txt" "$tmp/ours.txt" "$mem_base" "$mem_ours" <<'PY'
import statistics, sys
base = [float(l) for l in open(sys.argv[1])]
ours = [float(l) for l in open(sys.argv[2])]
mb, mo = sys.argv[3].split(), sys.argv[4].split()
b, o = statistics.median(base), statistics.median(ours)
print(f"| | first splash frame (median) | runs (ms) |")
print(f"| --- | ---: | --- |")
print(f"| minimal WebKitGTK window | {b:.0f} ms | {' '.join(f'{x:.0f}' for x in base)} |")
print(f"| launcher | {o:.0f} ms | {' '.join(f'{x:.0f}' for x in ours)} |")
print(f"| ratio | {o / b:.2f}x (aim <= 1.3x) | |")
print()
print(f"idle process tree after start-up (launcher + web processes):")
print(f"  launcher  RSS {int(mo[1]) / 1024:.0f} MiB, PSS {int(mo[2]) / 1024:.0f} MiB")
print(f"  baseline  RSS {int(mb[1]) / 1024:.0f} MiB, PSS {int(mb[2]) / 1024:.0f} MiB")
PY
