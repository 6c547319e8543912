'use strict';
// The ice logo: the KELVO wordmark in faceted ice with a crystal above it,
// on a transparent ground with a cold outer glow. 1798 x 875 RGBA.
const R = require('./raster.cjs');
const { wordmark } = require('./wordmark.cjs');

const WIDTH = 1798, HEIGHT = 875;

function crystalShape(cx, top, w, h) {
  // A tall diamond split into four facets.
  const mid = top + h * 0.42;
  const outline = R.convex([[cx, top], [cx + w / 2, mid], [cx, top + h], [cx - w / 2, mid]]);
  return { outline, cx, mid };
}

function render() {
  const img = R.image(WIDTH, HEIGHT, 4);
  const noise = R.makeNoise(7);
  const wm = wordmark();
  const ox = (WIDTH - wm.width) / 2, oy = 340;
  const word = R.transform(wm.shape, 1, ox, oy);
  const parts = wm.parts.map((p) => R.transform(p, 1, ox, oy));
  const crystal = crystalShape(WIDTH / 2, 40, 230, 280);
  const light = norm3(-0.45, -0.75, 0.55);

  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      const i = (y * WIDTH + x) * 4;
      let d = word.sd(x + 0.5, y + 0.5);
      const dc = crystal.outline.sd(x + 0.5, y + 0.5);
      let r = 0, g = 0, b = 0, a = 0;
      // Outer glow around both shapes.
      const dd = Math.min(d, dc);
      if (dd > -1) {
        const glow = 0.42 * Math.exp(-Math.max(dd, 0) / 16) + 0.16 * Math.exp(-Math.max(dd, 0) / 60);
        r = 0.35 * glow; g = 0.72 * glow; b = 1.0 * glow; a = glow;
      }
      const cov = R.clamp01(0.5 - dd);
      if (cov > 0) {
        let col;
        if (dc < d) {
          col = shadeCrystal(x + 0.5, y + 0.5, crystal, dc, light, noise);
        } else {
          // Pick the part that holds the pixel so each stroke is its own facet.
          let part = 0, best = Infinity;
          for (let k = 0; k < parts.length; k++) {
            const v = parts[k].sd(x + 0.5, y + 0.5);
            if (v < best) { best = v; part = k; }
          }
          col = shadeIce(x + 0.5, y + 0.5, parts[part], part, d, light, noise, oy);
        }
        // Premultiplied "over" of the letter onto the glow.
        r = col[0] * cov + r * (1 - cov);
        g = col[1] * cov + g * (1 - cov);
        b = col[2] * cov + b * (1 - cov);
        a = cov + a * (1 - cov);
      }
      img.data[i] = r; img.data[i + 1] = g; img.data[i + 2] = b; img.data[i + 3] = a;
    }
  }
  return img;
}

function norm3(x, y, z) {
  const l = Math.hypot(x, y, z);
  return [x / l, y / l, z / l];
}

function gradient(shape, x, y) {
  const e = 1.5;
  const gx = shape.sd(x + e, y) - shape.sd(x - e, y);
  const gy = shape.sd(x, y + e) - shape.sd(x, y - e);
  const l = Math.hypot(gx, gy) || 1;
  return [gx / l, gy / l];
}

function shadeIce(x, y, part, index, d, light, noise, top) {
  const inside = -d;
  const bevel = 20;
  const [gx, gy] = gradient(part, x, y);
  // Bevel: the surface leans outward near the edge, flat in the middle; each
  // stroke gets a slight tilt of its own so neighbouring strokes read as facets.
  const lean = R.clamp01(1 - inside / bevel);
  const tilt = [Math.sin(index * 2.1) * 0.22, Math.cos(index * 1.7) * 0.18];
  const n = norm3(gx * lean * 1.6 + tilt[0], gy * lean * 1.6 + tilt[1], 1);
  const diffuse = Math.max(0, n[0] * light[0] + n[1] * light[1] + n[2] * light[2]);
  const spec = Math.pow(Math.max(0, n[2] * 0.9 + n[0] * -0.3 + n[1] * -0.3), 24);
  const v = (y - top) / 420; // 0 at the top of the letters, 1 at the bottom
  const frost = noise.fbm(x * 0.012, y * 0.012, 1.3, 4);
  const streak = Math.pow(Math.max(0, Math.sin((x * 0.55 + y) * 0.021 + frost * 4)), 18);
  const deep = [0.05, 0.20, 0.42], ice = [0.62, 0.86, 1.0];
  const t = R.clamp01(0.2 + diffuse * 0.75 - v * 0.25 + (frost - 0.5) * 0.35);
  const rim = Math.exp(-inside / 1.6) * 0.7;
  const out = [];
  for (let c = 0; c < 3; c++) {
    let val = R.mix(deep[c], ice[c], t) + spec * 0.55 + streak * 0.25 + rim;
    out.push(Math.min(1, val));
  }
  return out;
}

function shadeCrystal(x, y, crystal, d, light, noise) {
  const right = x > crystal.cx, lower = y > crystal.mid;
  const facet = (right ? 1 : 0) + (lower ? 2 : 0);
  const tones = [0.95, 0.62, 0.48, 0.28];
  const frost = noise.fbm(x * 0.02, y * 0.02, 4.1, 3);
  const t = R.clamp01(tones[facet] + (frost - 0.5) * 0.25);
  const rim = Math.exp(d / 1.6) * 0.8;
  const seam = Math.exp(-Math.abs(x - crystal.cx) / 1.2) * 0.5 + Math.exp(-Math.abs(y - crystal.mid) / 1.2) * 0.35;
  const deep = [0.08, 0.30, 0.62], ice = [0.80, 0.95, 1.0];
  return [0, 1, 2].map((c) => Math.min(1, R.mix(deep[c], ice[c], t) + rim + seam * 0.6));
}

module.exports = { render, WIDTH, HEIGHT };
