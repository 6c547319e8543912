'use strict';
// The planet plate: a dark ice planet in eclipse, its rim lit from behind, a
// streaked corona and a faint starfield. 1672 x 941 RGB (drawn over the
// 1280 x 720 stage, so one stage unit is 1.30625 plate pixels).
const R = require('./raster.cjs');

const WIDTH = 1672, HEIGHT = 941;
const S = WIDTH / 1280;
const CX = 640 * S, CY = 356 * S;
const RADIUS = 172 * S;

function render() {
  const img = R.image(WIDTH, HEIGHT, 3);
  const noise = R.makeNoise(11);
  const rand = R.rng(99);
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      const dx = x + 0.5 - CX, dy = y + 0.5 - CY;
      const r = Math.hypot(dx, dy);
      const th = Math.atan2(dy, dx);
      // Deep space: a blue-teal haze.
      const haze = noise.fbm(x * 0.0024, y * 0.0024, 0.5, 5);
      let cr = 0.006 + 0.02 * haze * haze, cg = 0.014 + 0.045 * haze * haze, cb = 0.04 + 0.09 * haze * haze;
      // Corona: long soft falloff plus angular streamers; a brighter arc at the
      // upper right where the star is about to break out.
      const out = Math.max(0, r - RADIUS) / S;
      const streamer = 0.55 + 0.9 * Math.pow(noise.fbm(Math.cos(th) * 2.2 + 7, Math.sin(th) * 2.2 + 7, out * 0.012, 4), 2);
      const flare = 0.6 + 0.8 * Math.pow(Math.max(0, Math.cos(th + 0.75)), 3);
      const corona = (Math.exp(-out / 16) * 0.85 + Math.exp(-out / 60) * 0.42 * streamer + Math.exp(-out / 150) * 0.12) * flare;
      if (r > RADIUS - 1) {
        const k = R.clamp01(r - RADIUS + 0.5);
        cr += corona * 0.42 * k; cg += corona * 0.74 * k; cb += corona * 1.0 * k;
      }
      // The planet: night side with icy texture, a thin lit rim inside the edge.
      if (r < RADIUS + 1) {
        const k = R.clamp01(RADIUS - r + 0.5);
        const z = Math.sqrt(Math.max(0, 1 - (r / RADIUS) ** 2));
        const tex = noise.fbm(dx / RADIUS * 3 / (0.4 + z), dy / RADIUS * 3 / (0.4 + z), 3.7, 5);
        const bands = 0.5 + 0.5 * Math.sin(dy / RADIUS * 9 + tex * 5);
        const rim = Math.exp(-(RADIUS - r) / (3.5 * S)) * 0.9 * flare + Math.exp(-(RADIUS - r) / (22 * S)) * 0.14;
        const pr = 0.012 + 0.03 * tex * bands + rim * 0.5;
        const pg = 0.022 + 0.05 * tex * bands + rim * 0.8;
        const pb = 0.05 + 0.09 * tex * bands + rim * 1.0;
        cr = R.mix(cr, pr, k); cg = R.mix(cg, pg, k); cb = R.mix(cb, pb, k);
      }
      const i = (y * WIDTH + x) * 3;
      img.data[i] = cr; img.data[i + 1] = cg; img.data[i + 2] = cb;
    }
  }
  // Stars, kept out of the planet's disc.
  for (let n = 0; n < 520; n++) {
    const sx = rand() * WIDTH, sy = rand() * HEIGHT;
    if (Math.hypot(sx - CX, sy - CY) < RADIUS + 6) continue;
    const bright = Math.pow(rand(), 3) * 0.8 + 0.08;
    const size = 0.6 + rand() * (bright > 0.5 ? 1.4 : 0.6);
    const tint = rand();
    for (let y = Math.floor(sy - 3); y <= sy + 3; y++) {
      for (let x = Math.floor(sx - 3); x <= sx + 3; x++) {
        if (x < 0 || y < 0 || x >= WIDTH || y >= HEIGHT) continue;
        const f = bright * Math.exp(-((x + 0.5 - sx) ** 2 + (y + 0.5 - sy) ** 2) / (size * size));
        const i = (y * WIDTH + x) * 3;
        img.data[i] += f * (0.75 + 0.2 * tint); img.data[i + 1] += f * 0.88; img.data[i + 2] += f;
      }
    }
  }
  return img;
}

module.exports = { render, WIDTH, HEIGHT };
