'use strict';
// The splash motion: 90 frames (30 fps, 1280 x 720) of a fire that sparks on
// the left of the logo, runs round it on an ellipse, wraps it, bursts into two
// knots below it, then settles into a smouldering ring with rising smoke. The
// fire is warm (white core, orange tongues); the page's effect turns it into a
// cold light. The title "KELVO" is baked into every frame: it hides the fire
// behind it, is lit by the fire and catches a travelling glint, so the effect
// has to isolate the light from the still frame and paint the title out.
const R = require('./raster.cjs');
const { wordmark } = require('./wordmark.cjs');

const W = 1280, H = 720, CX = 640, CY = 356;
const FRAMES = 90, FPS = 30;
const RING_A = 300, RING_B = 160;
const KNOTS = [[-175, 130], [175, 130]];
const TITLE_SCALE = 0.135, TITLE_TOP = 572;

function background(x, y) {
  // Faint warm haze, the same in the still and in every frame, kept well
  // below the level the title mask reacts to.
  const dx = (x - CX) / 640, dy = (y - CY) / 360;
  const v = 0.02 * Math.exp(-(dx * dx + dy * dy) * 1.6);
  return [v * 1.0, v * 0.8, v * 0.7];
}

function titleShape() {
  const wm = wordmark();
  const w = wm.width * TITLE_SCALE;
  return R.transform(wm.shape, TITLE_SCALE, CX - w / 2, TITLE_TOP);
}

// Title colour and coverage, plus its static halo, at one pixel.
function titleAt(shape, x, y) {
  const d = shape.sd(x + 0.5, y + 0.5);
  const cov = R.clamp01(0.5 - d);
  const halo = d > 0 ? 0.05 * Math.exp(-d / 3) : 0;
  const edge = R.clamp01(1 - Math.abs(d + 1.2) / 1.2) * 0.25;
  return { cov, halo, d, col: [0.80 - edge, 0.63 - edge, 0.36 - edge * 0.6] };
}

function easeInOut(t) { return t * t * (3 - 2 * t); }

function firePalette(i) {
  return [
    R.clamp01(i * 1.5),
    R.clamp01(i * i * 1.1 - 0.04),
    R.clamp01(i * i * i * 0.8 - 0.08),
  ];
}

// Fire intensity and smoke density at a point and time.
function fireAt(noise, x, y, t) {
  const qx = x - CX, qy = y - CY;
  const u = qx / RING_A, w = qy / RING_B;
  const e = Math.hypot(u, w) || 1e-6;
  const grad = Math.hypot(u / RING_A, w / RING_B) / e;
  const dr = (e - 1) / grad; // pixels outside the ring (negative: inside)
  const phi = Math.atan2(w, u);
  const c = Math.cos(phi), s = Math.sin(phi);

  // How far round the ring the spark has travelled (radians from the left).
  const travel = 2 * Math.PI * easeInOut(R.clamp01((t - 0.2) / 1.45));
  let a = (phi - Math.PI) % (2 * Math.PI);
  if (a < 0) a += 2 * Math.PI;
  const behind = travel - a;
  const trailLen = 0.5 + 3.5 * R.clamp01((t - 0.2) / 1.2);
  let on = behind >= 0 ? Math.exp(-behind / trailLen) * 0.4 + 0.6 * R.smoothstep(0, 0.25, behind) : Math.exp(behind / 0.08) * 0.5;
  on = Math.max(on * R.smoothstep(0.15, 0.35, t), R.smoothstep(1.5, 2.0, t));
  const settle = 1 - 0.35 * R.smoothstep(2.0, 2.8, t);
  const flicker = 0.85 + 0.3 * noise.n3(c * 2 + 3, s * 2 + 3, t * 6);

  // The trail's first point fades in softly until the ring closes.
  on *= R.mix(R.smoothstep(0, 0.6, a), 1, R.smoothstep(1.3, 1.8, t));

  let fire = 0;
  if (dr > -90 && dr < 160 && on > 0.001) {
    // Tongues leave the ring on both sides and are longest where they rise.
    const gx = u / RING_A, gy = w / RING_B;
    const gl = Math.hypot(gx, gy) || 1;
    const side = dr >= 0 ? 1 : -1;
    const upness = Math.max(0, -(gy / gl) * side);
    const h = Math.abs(dr);
    const n = noise.fbm(c * 4.5 + 10, s * 4.5 + 10, h * 0.045 - t * 2.6, 4);
    const n2 = noise.fbm(c * 12 + 2, s * 12 + 2, h * 0.09 - t * 4.1, 3);
    const len = (side > 0 ? 26 : 14) + 70 * upness + 40 * n;
    const core = Math.exp(-((dr / 5) ** 2)) * (0.75 + 0.6 * n);
    const glow = Math.exp(-h / 14) * 0.35;
    const tongue = R.clamp01(n * 1.3 + n2 * 0.5 - 0.3 - h / len) * 1.7;
    fire += on * settle * flicker * (core + glow + tongue);
  }
  // The spark at the head of the trail.
  if (t > 0.15 && t < 1.75) {
    const ph = Math.PI + travel;
    const hx = RING_A * Math.cos(ph), hy = RING_B * Math.sin(ph);
    const dx = qx - hx, dy = qy - hy;
    const d = Math.hypot(dx, dy);
    const k = R.smoothstep(0.15, 0.3, t) * (1 - R.smoothstep(1.55, 1.75, t));
    const star = Math.exp(-Math.abs(dx) / 2.2 - Math.abs(dy) / 38) + Math.exp(-Math.abs(dy) / 2.2 - Math.abs(dx) / 38);
    fire += k * (1.7 * Math.exp(-((d / 9) ** 2)) + 0.45 * Math.exp(-d / 26) + 0.5 * star);
  }
  // Two knots of fire below the logo.
  const kOn = R.smoothstep(1.0, 1.45, t);
  if (kOn > 0) {
    for (const [kx, ky] of KNOTS) {
      const dx = qx - kx, dy = qy - ky;
      const d = Math.hypot(dx, dy * 0.8);
      if (d > 140) continue;
      const n = noise.fbm(x * 0.028 + kx, y * 0.028 + t * 3.1, t * 0.7 + kx * 0.01, 4);
      const up = dy < 0 ? -dy : 0;
      const body = Math.exp(-((d / 20) ** 2)) * 1.2;
      const lick = R.clamp01(n * 1.7 - 0.5 - Math.hypot(dx * 1.6, dy) / (70 + up * 0.6)) * 1.5;
      fire += kOn * flicker * (body + lick) * (1 - 0.25 * R.smoothstep(2.2, 3, t));
    }
  }
  // Smoke rising off the ring once the fire settles.
  let smoke = 0;
  const sOn = R.smoothstep(1.9, 2.5, t);
  if (sOn > 0 && dr > -60 && dr < 220 && qy < 40) {
    const n = noise.fbm(x * 0.006 + 4, y * 0.006 + t * 0.45, t * 0.22, 4);
    const wisp = R.clamp01(n * 1.8 - 0.72);
    smoke = sOn * wisp * R.smoothstep(-60, 0, dr) * Math.exp(-Math.max(dr, 0) / 85) * R.smoothstep(40, -40, qy) * 0.6;
  }
  // A soft floor of light below the ring where the title sits. Flat across
  // the title and some 50 px around it, so painting the title out from its
  // surroundings leaves no trace.
  const pool = R.smoothstep(0.5, 1.4, t) * (0.9 + 0.1 * Math.sin(t * 7.3));
  if (pool > 0) {
    const py = R.smoothstep(470, 550, y) * (1 - R.smoothstep(662, 716, y));
    const px = R.smoothstep(290, 450, x) * (1 - R.smoothstep(830, 990, x));
    if (py * px > 0) fire += 0.28 * pool * py * px * (0.8 + 0.4 * noise.fbm(x * 0.004 + 9, y * 0.004, t * 0.3, 2));
  }
  // Embers before the spark so that no two frames are alike.
  if (t < 0.35) {
    const em = noise.n3(x * 0.05, y * 0.05, t * 9);
    fire += Math.pow(R.clamp01(em - 0.78) * 4.5, 3) * 0.35 * Math.exp(-Math.abs(dr) / 25);
  }
  return { fire, smoke };
}

// Renders one frame into an RGB float buffer; `still` leaves out everything that moves.
function renderFrame(index, { still = false } = {}) {
  const t = index / FPS;
  const noise = R.makeNoise(23);
  const data = new Float32Array(W * H * 3);
  const title = titleShape();
  // The fire is soft: compute it on a half-resolution grid and interpolate.
  const HW = W / 2, HH = H / 2;
  const fire = new Float32Array(HW * HH), smoke = new Float32Array(HW * HH);
  if (!still) {
    for (let hy = 30; hy < HH; hy++) {
      for (let hx = 90; hx < 550; hx++) {
        const v = fireAt(noise, hx * 2 + 1, hy * 2 + 1, t);
        fire[hy * HW + hx] = v.fire;
        smoke[hy * HW + hx] = v.smoke;
      }
    }
  }
  const sample = (buf, x, y) => {
    const fx = Math.min(HW - 1.001, Math.max(0, (x + 0.5) / 2 - 0.5)), fy = Math.min(HH - 1.001, Math.max(0, (y + 0.5) / 2 - 0.5));
    const x0 = Math.floor(fx), y0 = Math.floor(fy), ax = fx - x0, ay = fy - y0;
    const i = y0 * HW + x0;
    return (buf[i] * (1 - ax) + buf[i + 1] * ax) * (1 - ay) + (buf[i + HW] * (1 - ax) + buf[i + HW + 1] * ax) * ay;
  };
  const glintX = 500 + ((t - 0.6) / 1.9) * 300;
  const glintOn = R.smoothstep(0.5, 0.8, t) * (1 - R.smoothstep(2.3, 2.6, t));
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 3;
      const bg = background(x, y);
      let r = bg[0], g = bg[1], b = bg[2];
      let lightHere = 0;
      if (!still) {
        const f = sample(fire, x, y), sm = sample(smoke, x, y);
        const fc = firePalette(f);
        r += fc[0] + sm * 0.32; g += fc[1] + sm * 0.31; b += fc[2] + sm * 0.33;
        lightHere = f;
      }
      if (y > TITLE_TOP - 12 && y < TITLE_TOP + 72 && x > 480 && x < 800) {
        const tt = titleAt(title, x, y);
        r += tt.halo * 0.9; g += tt.halo * 0.75; b += tt.halo * 0.5;
        if (tt.cov > 0) {
          let tr = tt.col[0], tg = tt.col[1], tb = tt.col[2];
          if (!still) {
            // Firelight on the letters and a glint sweeping across them.
            const lit = Math.min(0.6, lightHere * 0.45);
            const gl = glintOn * Math.exp(-((((x - glintX) + 0.45 * (y - TITLE_TOP - 28)) / 13) ** 2));
            tr += lit * 0.9 + gl * 0.5; tg += lit * 0.5 + gl * 0.55; tb += lit * 0.2 + gl * 0.6;
          }
          r = r * (1 - tt.cov) + tr * tt.cov;
          g = g * (1 - tt.cov) + tg * tt.cov;
          b = b * (1 - tt.cov) + tb * tt.cov;
        }
      }
      data[i] = r; data[i + 1] = g; data[i + 2] = b;
    }
  }
  return { width: W, height: H, channels: 3, data };
}

module.exports = { renderFrame, W, H, FRAMES, FPS };
