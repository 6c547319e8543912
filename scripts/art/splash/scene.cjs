'use strict';
// Hero scene sprites: two runners (50 frames, 85 x 80), the standing figure
// (311 frames, 51 x 84), the small fire (48 frames, 47 x 50), the static glow,
// the blue fire and the foreground picture. Figures are drawn from capsules
// and discs with a small forward-kinematics rig, frame by frame.
const R = require('./raster.cjs');

// ---- drawing helpers on an RGBA float strip (premultiplied) ----
function capsule(ax, ay, bx, by, r) {
  const dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy || 1e-9;
  return (x, y) => {
    const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / l2));
    return Math.hypot(x - ax - dx * t, y - ay - dy * t) - r;
  };
}
function disc(cx, cy, r) { return (x, y) => Math.hypot(x - cx, y - cy) - r; }
function ellipse(cx, cy, rx, ry) {
  return (x, y) => (Math.hypot((x - cx) / rx, (y - cy) / ry) - 1) * Math.min(rx, ry);
}
function poly(points) { const p = R.convex(points); return p.sd; }

// Paints shapes [sd, [r,g,b], alpha?] back to front into cell (ox, oy, w, h).
function paint(img, ox, oy, w, h, shapes, { outline = null } = {}) {
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const px = x + 0.5, py = y + 0.5;
      const i = ((oy + y) * img.width + ox + x) * 4;
      let r = img.data[i], g = img.data[i + 1], b = img.data[i + 2], a = img.data[i + 3];
      let minD = Infinity;
      for (const [sd, col, alpha = 1] of shapes) {
        const d = sd(px, py);
        if (d < minD) minD = d;
        const cov = R.clamp01(0.5 - d) * alpha;
        if (cov <= 0) continue;
        r = col[0] * cov + r * (1 - cov);
        g = col[1] * cov + g * (1 - cov);
        b = col[2] * cov + b * (1 - cov);
        a = cov + a * (1 - cov);
      }
      if (outline && minD > -0.5 && minD < 1.6) {
        // A dark rim keeps the small figures readable on any background.
        const cov = R.clamp01(1.6 - minD) * R.clamp01(minD + 0.5) * 0.85;
        r = outline[0] * cov + r * (1 - cov); g = outline[1] * cov + g * (1 - cov); b = outline[2] * cov + b * (1 - cov);
        a = cov + a * (1 - cov);
      }
      img.data[i] = r; img.data[i + 1] = g; img.data[i + 2] = b; img.data[i + 3] = a;
    }
  }
}

const rgb = (h) => [parseInt(h.slice(1, 3), 16) / 255, parseInt(h.slice(3, 5), 16) / 255, parseInt(h.slice(5, 7), 16) / 255];
const polar = (x, y, len, ang) => [x + Math.sin(ang) * len, y + Math.cos(ang) * len];

// ---- runners ----
function runnerFrame(p, look) {
  // p: 0..1 over the 50-frame strip, two strides.
  const s = p * 2 * Math.PI * 2;
  const bob = -2.2 * Math.abs(Math.sin(s));
  const hip = [42, 45 + bob];
  const lean = -0.28;
  const sh = polar(hip[0], hip[1], -19, lean); // shoulder above the hip
  const head = polar(sh[0], sh[1], -8.5, lean);
  const shapes = [];
  const leg = (phase, col) => {
    const th = 0.75 * Math.sin(s + phase);
    const knee = polar(hip[0], hip[1], 15, th);
    const bend = 0.15 + 0.9 * Math.max(0, -Math.cos(s + phase));
    const foot = polar(knee[0], knee[1], 15, th - bend);
    shapes.push([capsule(hip[0], hip[1], knee[0], knee[1], 3.6), col]);
    shapes.push([capsule(knee[0], knee[1], foot[0], foot[1], 3.0), col]);
    shapes.push([capsule(foot[0], foot[1], foot[0] + 5, foot[1] + 0.5, 2.4), look.boot]);
  };
  const arm = (phase, col) => {
    const th = 0.9 * Math.sin(s + phase);
    const el = polar(sh[0], sh[1], 11, th);
    const hand = polar(el[0], el[1], 10, th + 1.3);
    shapes.push([capsule(sh[0], sh[1], el[0], el[1], 2.8), col]);
    shapes.push([capsule(el[0], el[1], hand[0], hand[1], 2.4), col]);
    shapes.push([disc(hand[0], hand[1], 2.6), look.skin]);
    return hand;
  };
  // far side first
  leg(Math.PI, look.legFar);
  arm(0, look.armFar);
  if (look.cape) {
    const flap = 2.5 * Math.sin(s * 1.5);
    shapes.push([poly([[sh[0] - 2, sh[1] - 1], [sh[0] + 2, sh[1]], [hip[0] - 14, hip[1] + 6 + flap], [hip[0] - 20, hip[1] + 1 + flap]]), look.cape]);
  }
  shapes.push([capsule(hip[0], hip[1], sh[0], sh[1], 6.2), look.body]);
  shapes.push([capsule(hip[0] - 1, hip[1] - 1, hip[0] + 1, hip[1] - 1, 6.5), look.belt]);
  leg(0, look.leg);
  shapes.push([disc(head[0], head[1], 6.6), look.skin]);
  if (look.helmet) {
    shapes.push([poly([[head[0] - 7.5, head[1] - 1], [head[0] + 7.5, head[1] - 1], [head[0] + 6, head[1] - 8], [head[0] - 6, head[1] - 8]]), look.helmet]);
    shapes.push([capsule(head[0] - 2, head[1] - 8, head[0] - 10, head[1] - 11 + Math.sin(s) * 1.5, 2.2), look.plume]);
  } else {
    shapes.push([capsule(head[0] - 4, head[1] - 3, head[0] - 9, head[1] + 2 + Math.sin(s) * 1.2, 3.2), look.hair]);
    shapes.push([ellipse(head[0] - 0.5, head[1] - 3.5, 7, 4), look.hair]);
  }
  shapes.push([disc(head[0] + 3.2, head[1] - 0.5, 1.0), [0.05, 0.05, 0.08]]);
  const hand = arm(Math.PI, look.arm);
  if (look.spear) {
    const tip = [hand[0] + 20, hand[1] - 16];
    shapes.push([capsule(hand[0] - 12, hand[1] + 10, tip[0], tip[1], 1.2), rgb('#7a5a36')]);
    shapes.push([poly([[tip[0] - 2, tip[1] + 2], [tip[0] + 2.5, tip[1] - 1], [tip[0] + 6, tip[1] - 6]]), rgb('#d8e4f0')]);
  }
  return shapes;
}

function runnerStrip(look, mirror) {
  const FW = 85, FH = 80, N = 50;
  const img = R.image(FW * N, FH, 4);
  for (let f = 0; f < N; f++) {
    let shapes = runnerFrame(f / N, look);
    if (mirror) shapes = shapes.map(([sd, c, a]) => [(x, y) => sd(FW - x, y), c, a]);
    paint(img, f * FW, 0, FW, FH, shapes, { outline: [0.02, 0.03, 0.06] });
  }
  return img;
}

// ---- the standing figure (311 frames over 5 s) ----
function elfFrame(p) {
  const shapes = [];
  const breathe = Math.sin(p * 2 * Math.PI * 4) * 0.7;
  // stepping: right foot moves during the first tenth and the last fifth
  const stepA = R.smoothstep(0, 0.1, p) * (1 - R.smoothstep(0.8, 1, p));
  const lift = Math.sin(Math.PI * R.clamp01(p / 0.1)) * (p < 0.1 ? 1 : 0) + Math.sin(Math.PI * R.clamp01((p - 0.8) / 0.2)) * (p > 0.8 ? 1 : 0);
  const hip = [30, 50 + breathe * 0.3];
  const sh = [30.5, 30 + breathe * 0.4];
  const head = [31, 21 + breathe * 0.4];
  const skin = rgb('#8a7fb0'), hair = rgb('#eef0ff'), cloth = rgb('#5a1020'), trim = rgb('#c9a24a'), dark = rgb('#1b1524');
  const sway = Math.sin(p * 2 * Math.PI * 2.5) * 2.2;
  // hair behind
  shapes.push([poly([[head[0] - 6, head[1] - 4], [head[0] + 5, head[1] - 5], [head[0] + 2 + sway * 0.4, 47], [head[0] - 10 + sway, 49]]), hair]);
  // legs
  const footL = [24 - stepA * 1.5, 80], footR = [36 + stepA * 3, 80 - lift * 3];
  shapes.push([capsule(hip[0] - 3, hip[1], footL[0], footL[1] - 2, 3.0), dark]);
  shapes.push([capsule(hip[0] + 3, hip[1], footR[0], footR[1] - 2, 3.0), dark]);
  shapes.push([capsule(footL[0], footL[1] - 1.5, footL[0] + 4, footL[1] - 1.5, 1.8), cloth]);
  shapes.push([capsule(footR[0], footR[1] - 1.5, footR[0] + 4, footR[1] - 1.5, 1.8), cloth]);
  // skirt and body
  shapes.push([poly([[hip[0] - 7, hip[1] - 4], [hip[0] + 7, hip[1] - 4], [hip[0] + 11 + sway * 0.3, hip[1] + 14], [hip[0] - 11 + sway * 0.3, hip[1] + 14]]), cloth]);
  shapes.push([capsule(hip[0], hip[1] - 3, sh[0], sh[1] + 2, 5.6), cloth]);
  shapes.push([capsule(hip[0] - 5, hip[1] - 3, hip[0] + 5, hip[1] - 3, 1.6), trim]);
  // left arm on the hip
  shapes.push([capsule(sh[0] - 5, sh[1], 21, 40, 2.3), skin]);
  shapes.push([capsule(21, 40, hip[0] - 5, hip[1] - 4, 2.1), skin]);
  // right arm: hangs, then rises to point while she speaks (22 % .. 70 %)
  const raise = R.smoothstep(0.2, 0.3, p) * (1 - R.smoothstep(0.62, 0.72, p));
  const wave = Math.sin(p * 2 * Math.PI * 10) * 0.15 * raise;
  const upper = R.mix(0.1, -2.1, raise) + wave;
  const el = polar(sh[0] + 5, sh[1], 10, upper);
  const hand = polar(el[0], el[1], 9, upper + R.mix(0.1, -0.4, raise));
  shapes.push([capsule(sh[0] + 5, sh[1], el[0], el[1], 2.3), skin]);
  shapes.push([capsule(el[0], el[1], hand[0], hand[1], 2.1), skin]);
  // head, ears, front hair
  shapes.push([disc(head[0], head[1], 6.2), skin]);
  shapes.push([poly([[head[0] + 4, head[1] - 1], [head[0] + 12, head[1] - 6], [head[0] + 5, head[1] + 2]]), skin]);
  shapes.push([ellipse(head[0] - 1, head[1] - 4, 7.2, 4.2), hair]);
  shapes.push([disc(head[0] + 3, head[1] + 0.5, 0.9), rgb('#ff4060')]);
  return shapes;
}

function elfStrip() {
  // 51 px frames keep the strip under 16000 px, a width every image tool takes.
  const FW = 51, FH = 84, N = 311;
  const img = R.image(FW * N, FH, 4);
  for (let f = 0; f < N; f++) {
    const shapes = elfFrame(f / (N - 1)).map(([sd, c, a]) => [(x, y) => sd(x + 4, y), c, a]);
    paint(img, f * FW, 0, FW, FH, shapes, { outline: [0.03, 0.02, 0.05] });
  }
  return img;
}

// ---- fires ----
function flameField(img, ox, oy, w, h, t, palette, noise, base, scale = 1) {
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const nx = (x + 0.5 - w / 2) / (w / 2), ny = (h - (y + 0.5)) / h; // ny 0 at the bottom
      const n = noise.fbm(nx * 2.2 * scale + 5, ny * 2.4 * scale - t * 3.2, t * 1.3, 4);
      const width = (1 - ny) * 0.85 + 0.05;
      const shape = R.clamp01(1 - Math.abs(nx) / width) * R.clamp01(1.15 - ny * (1.05 + (0.5 - n)));
      const heat = R.clamp01(shape * (0.55 + n) * 1.4 - 0.15);
      if (heat <= 0) continue;
      const col = palette(heat);
      const a = R.clamp01(heat * 1.8);
      const i = ((oy + y) * img.width + ox + x) * 4;
      img.data[i] = col[0] * a; img.data[i + 1] = col[1] * a; img.data[i + 2] = col[2] * a; img.data[i + 3] = a;
    }
  }
}
const warm = (h) => [R.clamp01(0.6 + h * 0.6), R.clamp01(h * h * 1.2 + 0.12), R.clamp01(h * h * h * 0.9)];
const cold = (h) => [R.clamp01(h * h * 0.9), R.clamp01(0.35 + h * 0.7), R.clamp01(0.75 + h * 0.4)];

function smallFireStrip() {
  const FW = 47, FH = 50, N = 48;
  const img = R.image(FW * N, FH, 4);
  const noise = R.makeNoise(31);
  // Loop seamlessly: blend the field at t and t - period.
  const period = 1.5;
  const a = R.image(FW, FH, 4), b = R.image(FW, FH, 4);
  for (let f = 0; f < N; f++) {
    const t = (f / N) * period;
    a.data.fill(0); b.data.fill(0);
    flameField(a, 0, 0, FW, FH, t, warm, noise);
    flameField(b, 0, 0, FW, FH, t - period, warm, noise);
    const k = f / N;
    for (let y = 0; y < FH; y++) for (let x = 0; x < FW; x++) {
      const s = (y * FW + x) * 4, d = (y * img.width + f * FW + x) * 4;
      for (let c = 0; c < 4; c++) img.data[d + c] = a.data[s + c] * (1 - k) + b.data[s + c] * k;
    }
  }
  return img;
}

function blueFire() {
  const img = R.image(64, 88, 4);
  flameField(img, 0, 0, 64, 88, 0.37, cold, R.makeNoise(5), 0, 0.9);
  return img;
}

function staticGlow() {
  const W = 220, H = 110;
  const img = R.image(W, H, 4);
  const rand = R.rng(4);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
    const dx = (x + 0.5 - W / 2) / (W / 2), dy = (y + 0.5 - H * 0.78) / (H * 0.7);
    const g = Math.exp(-(dx * dx + dy * dy) * 3.2) * 0.75;
    const i = (y * W + x) * 4;
    img.data[i] = g * 1.0; img.data[i + 1] = g * 0.55; img.data[i + 2] = g * 0.2; img.data[i + 3] = g;
  }
  for (let n = 0; n < 40; n++) {
    const ex = W / 2 + (rand() - 0.5) * W * 0.6, ey = H * (0.15 + rand() * 0.6), r = 0.6 + rand() * 0.9;
    for (let y = Math.floor(ey - 3); y < ey + 3; y++) for (let x = Math.floor(ex - 3); x < ex + 3; x++) {
      const f = Math.exp(-((x + 0.5 - ex) ** 2 + (y + 0.5 - ey) ** 2) / (r * r)) * 0.9;
      const i = (y * W + x) * 4;
      img.data[i] += f; img.data[i + 1] += f * 0.7; img.data[i + 2] += f * 0.3; img.data[i + 3] = Math.min(1, img.data[i + 3] + f);
    }
  }
  return img;
}

function foreground() {
  const W = 523, H = 197;
  const img = R.image(W, H, 4);
  const noise = R.makeNoise(77);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
    // Ground line with rocks rising at both sides; the middle stays open.
    const edge = Math.min(x, W - x) / W;
    const rock = 150 + 40 * R.smoothstep(0.0, 0.2, edge) + 10 * (noise.fbm(x * 0.03, 1, 2, 4) - 0.5) - 18 * Math.pow(1 - R.smoothstep(0, 0.12, edge), 2);
    const ground = 182 + 6 * (noise.fbm(x * 0.05, 3, 2, 3) - 0.5);
    const top = Math.min(rock + (edge < 0.12 ? 0 : 60), ground);
    const d = top - (y + 0.5);
    const cov = R.clamp01(0.5 - d);
    if (cov <= 0) continue;
    const depth = (y + 0.5 - top);
    const tex = noise.fbm(x * 0.06, y * 0.06, 5, 4);
    const frost = Math.exp(-depth / 2.5) * 0.55;
    const base = 0.03 + tex * 0.06;
    const i = (y * W + x) * 4;
    img.data[i] = (base * 0.7 + frost * 0.55) * cov;
    img.data[i + 1] = (base * 0.85 + frost * 0.8) * cov;
    img.data[i + 2] = (base * 1.3 + frost * 1.0) * cov;
    img.data[i + 3] = cov;
  }
  return img;
}

const LOOKS = {
  rogue: { body: rgb('#2b3550'), belt: rgb('#7a5a2a'), leg: rgb('#23293d'), legFar: rgb('#181c2b'), arm: rgb('#2b3550'), armFar: rgb('#1c2236'), skin: rgb('#e6bf9c'), hair: rgb('#3a2416'), boot: rgb('#4a3020'), cape: rgb('#6b1b2a') },
  guard: { body: rgb('#8d9db5'), belt: rgb('#3c4a63'), leg: rgb('#5c6a82'), legFar: rgb('#434e63'), arm: rgb('#8d9db5'), armFar: rgb('#65728a'), skin: rgb('#e6bf9c'), boot: rgb('#2a2f3a'), helmet: rgb('#b7c4d6'), plume: rgb('#c2283a'), spear: true },
};

module.exports = {
  runnerRight: () => runnerStrip(LOOKS.rogue, false),
  runnerLeft: () => runnerStrip(LOOKS.guard, true),
  elfStrip, smallFireStrip, blueFire, staticGlow, foreground,
};
