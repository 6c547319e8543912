#!/usr/bin/env bash
# CPU share of one core used by the idle player page: headless Chromium with
# software rendering (the page served by the test harness) and the product's
# own window under Xvfb (the launcher's whole process tree).
#
#   bash bench/idle/run.sh [--seconds N] [--settle N] [--repeat N] [--engine chromium|window|both]
#                          [--web DIR] [--player PATH] [--breakdown]
#
# --breakdown measures the idle home page once per group of its animations
# instead (groups.json): every animation held but the group's, plus all
# running and none, over --seconds each (default 10 there).
# --web and --player measure another page tree (Chromium) or another player
# executable (the window), for example a build from before a change.
# Needs build/kelvo-harness, build/tests/kelvo-player-automation (the test
# build that takes --automation) and build/tests/kelvo-xwin (built
# here with scripts/build.sh build when missing). KELVO_IDLE_SHOTS=DIR keeps a
# screenshot of each window case.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds='' settle=8 repeat=1 engine=both web='' player='' breakdown=0
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --engine) engine=$2; shift 2 ;;
    --web) web=$2; shift 2 ;;
    --player) player=$2; shift 2 ;;
    --breakdown) breakdown=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build=${KELVO_BUILD:-build}
for t in kelvo-harness tests/kelvo-player-automation tests/kelvo-xwin; do
  [ -x "$build/$t" ] || { bash scripts/build.sh "$build" >/dev/null; break; }
done
node prepare-ui.cjs >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "nproc $(nproc); load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$breakdown" = 1 ]; then
  seconds=${seconds:-10}
  if [ "$engine" != window ]; then
    KELVO_IDLE_WEB=$web node bench/idle/breakdown.cjs "$build/kelvo-harness" "$seconds" "$settle" | tee -a "$out"
  fi
  if [ "$engine" != chromium ]; then
    xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
      python3 bench/idle/breakdown.py "${player:-$build/tests/kelvo-player-automation}" "$build/tests/kelvo-xwin" \
      "$seconds" "$settle" | tee -a "$out"
  fi
  echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "$out" "$seconds" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith('{')]
names = list(dict.fromkeys(r['variant'] for r in rows))
print()
print('CPU share of one core over %s s per variant: only the named group animates' % sys.argv[2])
print('%-20s %12s %12s' % ('variant', 'Chromium', 'own window'))
for name in names:
    cells = ['%.1f%%' % (100 * r['share']) if r else '-' for r in
             (next((r for r in rows if r['engine'] == e and r['variant'] == name), None)
              for e in ('chromium', 'window'))]
    print('%-20s %12s %12s' % (name, cells[0], cells[1]))
PY
  exit 0
fi
seconds=${seconds:-30}
for ((i = 1; i <= repeat; i++)); do
  if [ "$engine" != window ]; then
    KELVO_IDLE_WEB=$web node bench/idle/chromium.cjs "$build/kelvo-harness" "$seconds" "$settle" home splash settings unfocused game reduced | tee -a "$out"
  fi
  if [ "$engine" != chromium ]; then
    # openbox: minimising needs a window manager
    xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash -c '
      openbox >/dev/null 2>&1 & wm=$!
      sleep 1
      python3 bench/idle/window.py "$@"; rc=$?
      kill $wm; exit $rc' _ "${player:-$build/tests/kelvo-player-automation}" "$build/tests/kelvo-xwin" "$seconds" "$settle" \
      home minimised splash settings unfocused game reduced | tee -a "$out"
  fi
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$out" "$repeat" "$seconds" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith('{')]
cases = ['home', 'minimised', 'splash', 'settings', 'unfocused', 'game', 'reduced']
print()
print('CPU share of one core over %s s (median of %s run(s); aims: home <= 45%% Chromium, <= 55%% window; '
      'minimised, unfocused, game, reduced <= 1%%)' % (sys.argv[3], sys.argv[2]))
print('%-34s %12s %12s' % ('case', 'Chromium', 'own window'))
for case in cases:
    cells = []
    for engine in ('chromium', 'window'):
        got = [r['share'] for r in rows if r['engine'] == engine and r['case'] == case]
        if not got:
            cells.append('-')
            continue
        text = '%.1f%%' % (100 * statistics.median(got))
        if len(got) > 1:
            text += ' (%s)' % '/'.join('%.0f' % (100 * g) for g in got)
        cells.append(text)
    label = {'home': 'idle home page', 'minimised': 'home page, window minimised',
             'splash': 'splash frozen (screen=splash)', 'settings': 'settings dialog open',
             'unfocused': 'unfocused for 15 s', 'game': 'game running',
             'reduced': 'reduced motion'}[case]
    print('%-34s %12s %12s' % (label, cells[0], cells[1]))
PY
