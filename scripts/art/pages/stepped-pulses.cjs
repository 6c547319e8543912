'use strict';
// Writes the keyframes of the hero's slow brightness pulses (the fire glow's
// and the blue fire's flicker, the logo crystal's pulse) as held steps on the
// small fires' frame grid (1/32 s), sampled from their eased curves.
//
// A pulse eases between its points over many seconds, but its brightness
// moves by a few per cent: drawn on every display frame, nearly every frame
// repaints it with no visible change. Held steps change only when the
// brightness has moved by STEP (half a per cent) from the last one, and only
// at the instants the small fires change anyway, so a software renderer
// draws a pulse's change together with a fire frame instead of on frames of
// its own. Run from the repository root after changing a curve below; with
// --check it only says whether the style sheets hold what it would write.
//
//   node scripts/art/pages/stepped-pulses.cjs [--check]

const fs = require('fs');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const GRID = 32; // steps a second: the small fires' 48 frames in 1.5 s
const STEP = 0.005; // brightness change worth a new step

// name, style sheet, period (s), brightness gain of the bright copy at full
// opacity, points [offset, opacity of the copy] eased between (ease-in-out)
const PULSES = [
  // brightness 106 % at 25 %, 107 % at 65 %, 106 % at 80 % of 14 s
  ['kelvo-glow-flicker', 'frontend/css/splash.css', 14, 0.07,
    [[0, 0], [0.25, 6 / 7], [0.65, 1], [0.8, 6 / 7], [1, 0]]],
  // brightness 110 % at 20 % and 80 %, 130 % at 25 %, 117 % at 65 % of 6 s
  ['kelvo-blue-flicker', 'frontend/css/splash.css', 6, 0.3,
    [[0, 0], [0.2, 1 / 3], [0.25, 1], [0.65, 17 / 30], [0.8, 1 / 3], [1, 0]]],
  // brightness between 100 % and 140 % every 2 s
  ['crystal-pulse', 'frontend/css/launcher.css', 2, 0.4, [[0, 0], [0.5, 1], [1, 0]]],
];

// The play button's shine waits for WAIT of its period, then sweeps across
// the button (ease-in-out) by a distance in per cent of its own width. It
// steps on the same grid while it moves, one step for each fire frame, so
// that its frames are drawn together with the fires' instead of on every
// display frame of their own: name, style sheet, period (s), wait, distance.
const SWEEPS = [['play-shine', 'frontend/css/launcher.css', 4.5, 0.7, 475]];

// CSS ease-in-out: cubic-bezier(0.42, 0, 0.58, 1), solved for x by bisection
function easeInOut(x) {
  const bez = (t, a, b) => 3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 60; i++) {
    const mid = (lo + hi) / 2;
    if (bez(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return bez((lo + hi) / 2, 0, 1);
}

function curve(points, offset) {
  for (let i = 1; i < points.length; i++) {
    const [o0, v0] = points[i - 1];
    const [o1, v1] = points[i];
    if (offset <= o1) return v0 + (v1 - v0) * easeInOut((offset - o0) / (o1 - o0));
  }
  return points[points.length - 1][1];
}

const fmt = (n, digits) => String(Number(n.toFixed(digits)));

function keyframes([name, , period, gain, points]) {
  const count = Math.round(period * GRID);
  const lines = [];
  // a step holds while the curve stays within STEP of it over a whole
  // grid interval; a new one takes the curve's value in the middle of the
  // interval where it begins
  let held = null;
  for (let k = 0; k < count; k++) {
    const ends = [curve(points, k / count), curve(points, (k + 1) / count)];
    if (held !== null && ends.every((v) => Math.abs(v - held) * gain <= STEP)) continue;
    held = Number(fmt(curve(points, (k + 0.5) / count), 4));
    lines.push('  ' + fmt((100 * k) / count, 6) + '% { opacity: ' + held + '; }');
  }
  lines.push('  100% { opacity: ' + fmt(curve(points, 1), 4) + '; }');
  return '@keyframes ' + name + ' {\n' + lines.join('\n') + '\n}';
}

function sweepKeyframes([name, , period, wait, distance]) {
  const count = Math.round(period * GRID);
  const lines = ['  0% { transform: translateX(0); }'];
  let held = 0;
  // each grid interval takes the sweep's place in its middle
  for (let k = 0; k < count; k++) {
    const t = ((k + 0.5) / count - wait) / (1 - wait);
    if (t <= 0) continue;
    const x = Number(fmt(distance * easeInOut(Math.min(1, t)), 2));
    if (x === held) continue;
    held = x;
    lines.push('  ' + fmt((100 * k) / count, 6) + '% { transform: translateX(' + x + '%); }');
  }
  lines.push('  100% { transform: translateX(' + distance + '%); }');
  return '@keyframes ' + name + ' {\n' + lines.join('\n') + '\n}';
}

function rewrite(text, pulse, write = keyframes) {
  const name = pulse[0];
  const start = text.indexOf('@keyframes ' + name + ' {');
  if (start < 0) throw new Error(pulse[1] + ': no @keyframes ' + name);
  const end = text.indexOf('\n}', start);
  return text.slice(0, start) + write(pulse) + text.slice(end + 2);
}

function main() {
  const check = process.argv.includes('--check');
  const files = new Map();
  for (const [list, write] of [[PULSES, keyframes], [SWEEPS, sweepKeyframes]]) {
    for (const pulse of list) {
      const file = path.join(ROOT, pulse[1]);
      if (!files.has(file)) files.set(file, fs.readFileSync(file, 'utf8'));
      files.set(file, rewrite(files.get(file), pulse, write));
    }
  }
  let stale = 0;
  for (const [file, text] of files) {
    if (fs.readFileSync(file, 'utf8') === text) continue;
    stale++;
    if (check) console.error(path.relative(ROOT, file) + ': the stepped pulses are not what this script writes');
    else fs.writeFileSync(file, text);
  }
  if (check && stale) process.exit(1);
}

main();
