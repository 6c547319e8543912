'use strict';
// Small raster toolkit for the procedural artwork: PNG writing, seeded noise,
// signed-distance shapes. Standard library only.
const zlib = require('zlib');
const fs = require('fs');

// ---------- PNG ----------
const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// pixels: Uint8Array of width*height*channels (3 = RGB, 4 = RGBA).
function encodePNG(width, height, channels, pixels) {
  const stride = width * channels;
  const raw = Buffer.alloc((stride + 1) * height);
  const cand = [Buffer.alloc(stride), Buffer.alloc(stride), Buffer.alloc(stride), Buffer.alloc(stride), Buffer.alloc(stride)];
  for (let y = 0; y < height; y++) {
    const row = y * stride;
    const prev = y > 0 ? row - stride : -1;
    // Try the five filters and keep the one with the smallest absolute sum.
    let best = 0;
    let bestSum = Infinity;
    for (let f = 0; f < 5; f++) {
      const out = cand[f];
      let sum = 0;
      for (let i = 0; i < stride; i++) {
        const x = pixels[row + i];
        const a = i >= channels ? pixels[row + i - channels] : 0;
        const b = prev >= 0 ? pixels[prev + i] : 0;
        const c = prev >= 0 && i >= channels ? pixels[prev + i - channels] : 0;
        let v;
        if (f === 0) v = x;
        else if (f === 1) v = x - a;
        else if (f === 2) v = x - b;
        else if (f === 3) v = x - ((a + b) >> 1);
        else {
          const p = a + b - c;
          const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
          v = x - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
        }
        v &= 0xff;
        out[i] = v;
        sum += v < 128 ? v : 256 - v;
        if (sum >= bestSum) break;
      }
      if (sum < bestSum) { bestSum = sum; best = f; }
    }
    // Recompute the chosen filter fully (the loop above may have stopped early).
    const o = y * (stride + 1);
    raw[o] = best;
    for (let i = 0; i < stride; i++) {
      const x = pixels[row + i];
      const a = i >= channels ? pixels[row + i - channels] : 0;
      const b = prev >= 0 ? pixels[prev + i] : 0;
      const c = prev >= 0 && i >= channels ? pixels[prev + i - channels] : 0;
      let v;
      if (best === 0) v = x;
      else if (best === 1) v = x - a;
      else if (best === 2) v = x - b;
      else if (best === 3) v = x - ((a + b) >> 1);
      else {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v = x - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
      }
      raw[o + 1 + i] = v & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 4 ? 6 : 2;
  ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9, memLevel: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function writePNG(file, width, height, channels, pixels) {
  fs.writeFileSync(file, encodePNG(width, height, channels, pixels));
}

// Float image (linear 0..1 values, premultiplied alpha when it has alpha) to bytes.
function toBytes(img, { dither = 0 } = {}) {
  const { width, height, channels, data } = img;
  const out = new Uint8Array(width * height * channels);
  // 4x4 ordered dither keeps smooth gradients free of bands at no random cost.
  const bayer = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const d = dither ? (bayer[(y & 3) * 4 + (x & 3)] / 16 - 0.5) * dither : 0;
      const i = (y * width + x) * channels;
      if (channels === 4) {
        const a = Math.min(1, Math.max(0, data[i + 3]));
        for (let c = 0; c < 3; c++) {
          const v = a > 0 ? data[i + c] / a : 0;
          out[i + c] = clampByte(v * 255 + d);
        }
        out[i + 3] = clampByte(a * 255 + (a > 0 && a < 1 ? d : 0));
      } else {
        for (let c = 0; c < channels; c++) out[i + c] = clampByte(data[i + c] * 255 + d);
      }
    }
  }
  return out;
}

function clampByte(v) {
  v = Math.round(v);
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

function image(width, height, channels) {
  return { width, height, channels, data: new Float32Array(width * height * channels) };
}

// ---------- noise ----------
function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
}

function makeNoise(seed) {
  const r = rng(seed);
  const perm = new Uint8Array(512);
  const p = Array.from({ length: 256 }, (_, i) => i);
  for (let i = 255; i > 0; i--) {
    const j = Math.floor(r() * (i + 1));
    [p[i], p[j]] = [p[j], p[i]];
  }
  for (let i = 0; i < 512; i++) perm[i] = p[i & 255];
  const val = new Float32Array(256);
  for (let i = 0; i < 256; i++) val[i] = r();
  const fade = (t) => t * t * (3 - 2 * t);
  function n3(x, y, z) {
    const xi = Math.floor(x), yi = Math.floor(y), zi = Math.floor(z);
    const xf = x - xi, yf = y - yi, zf = z - zi;
    const X = xi & 255, Y = yi & 255, Z = zi & 255;
    const u = fade(xf), v = fade(yf), w = fade(zf);
    const h = (a, b, c) => val[perm[perm[perm[a] + b] + c]];
    const X1 = (X + 1) & 255, Y1 = (Y + 1) & 255, Z1 = (Z + 1) & 255;
    const x00 = h(X, Y, Z) + u * (h(X1, Y, Z) - h(X, Y, Z));
    const x10 = h(X, Y1, Z) + u * (h(X1, Y1, Z) - h(X, Y1, Z));
    const x01 = h(X, Y, Z1) + u * (h(X1, Y, Z1) - h(X, Y, Z1));
    const x11 = h(X, Y1, Z1) + u * (h(X1, Y1, Z1) - h(X, Y1, Z1));
    const y0 = x00 + v * (x10 - x00);
    const y1 = x01 + v * (x11 - x01);
    return y0 + w * (y1 - y0);
  }
  function fbm(x, y, z, octaves = 4) {
    let sum = 0, amp = 0.5, norm = 0;
    for (let o = 0; o < octaves; o++) {
      sum += amp * n3(x, y, z);
      norm += amp;
      x *= 2.03; y *= 2.03; z *= 1.7;
      amp *= 0.5;
    }
    return sum / norm;
  }
  return { n3, fbm };
}

// ---------- shapes (signed distance, negative inside) ----------
// Convex polygon: maximum of the signed distances to its edge lines. Exact inside
// and along edges; mitred beyond corners, which suits the faceted ice look.
function convex(points) {
  const edges = [];
  const n = points.length;
  // Orientation so that normals point outward.
  let area = 0;
  for (let i = 0; i < n; i++) {
    const [x0, y0] = points[i], [x1, y1] = points[(i + 1) % n];
    area += x0 * y1 - x1 * y0;
  }
  const s = area > 0 ? 1 : -1;
  for (let i = 0; i < n; i++) {
    const [x0, y0] = points[i], [x1, y1] = points[(i + 1) % n];
    let nx = (y1 - y0) * s, ny = -(x1 - x0) * s;
    const l = Math.hypot(nx, ny);
    nx /= l; ny /= l;
    edges.push([nx, ny, -(nx * x0 + ny * y0)]);
  }
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const [x, y] of points) {
    minX = Math.min(minX, x); minY = Math.min(minY, y);
    maxX = Math.max(maxX, x); maxY = Math.max(maxY, y);
  }
  const sd = (x, y) => {
    let d = -Infinity;
    for (const [nx, ny, c] of edges) {
      const v = nx * x + ny * y + c;
      if (v > d) d = v;
    }
    return d;
  };
  return { sd, box: [minX, minY, maxX, maxY] };
}

function rect(x0, y0, x1, y1) {
  return convex([[x0, y0], [x1, y0], [x1, y1], [x0, y1]]);
}

// A straight stroke with square ends from a to b, width w.
function stroke(ax, ay, bx, by, w) {
  const dx = bx - ax, dy = by - ay;
  const l = Math.hypot(dx, dy);
  const nx = (-dy / l) * (w / 2), ny = (dx / l) * (w / 2);
  return convex([[ax + nx, ay + ny], [bx + nx, by + ny], [bx - nx, by - ny], [ax - nx, ay - ny]]);
}

function intersect(a, b) {
  const box = [Math.max(a.box[0], b.box[0]), Math.max(a.box[1], b.box[1]), Math.min(a.box[2], b.box[2]), Math.min(a.box[3], b.box[3])];
  return { sd: (x, y) => Math.max(a.sd(x, y), b.sd(x, y)), box };
}

function subtract(a, b) {
  return { sd: (x, y) => Math.max(a.sd(x, y), -b.sd(x, y)), box: a.box };
}

// Union of shapes; skips shapes whose box is farther than `reach`.
function union(shapes, reach = 64) {
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const s of shapes) {
    minX = Math.min(minX, s.box[0]); minY = Math.min(minY, s.box[1]);
    maxX = Math.max(maxX, s.box[2]); maxY = Math.max(maxY, s.box[3]);
  }
  const sd = (x, y) => {
    let d = Infinity;
    for (const s of shapes) {
      const b = s.box;
      const ox = Math.max(b[0] - x, x - b[2], 0), oy = Math.max(b[1] - y, y - b[3], 0);
      const far = Math.hypot(ox, oy);
      if (far > reach && far > d) continue;
      const v = s.sd(x, y);
      if (v < d) d = v;
    }
    return d;
  };
  return { sd, box: [minX, minY, maxX, maxY] };
}

function transform(shape, scale, tx, ty) {
  const b = shape.box;
  return {
    sd: (x, y) => shape.sd((x - tx) / scale, (y - ty) / scale) * scale,
    box: [b[0] * scale + tx, b[1] * scale + ty, b[2] * scale + tx, b[3] * scale + ty],
  };
}

const smoothstep = (a, b, x) => {
  const t = Math.min(1, Math.max(0, (x - a) / (b - a)));
  return t * t * (3 - 2 * t);
};
const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
const mix = (a, b, t) => a + (b - a) * t;

module.exports = {
  encodePNG, writePNG, toBytes, image, rng, makeNoise,
  convex, rect, stroke, intersect, subtract, union, transform,
  smoothstep, clamp01, mix,
};
