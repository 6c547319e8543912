'use strict';
// The KELVO wordmark as signed-distance shapes in a 1600 x 420 box (origin top-left).
const { rect, stroke, intersect, subtract, convex, union } = require('./raster.cjs');

const H = 420;     // letter height
const W = 78;      // stroke width

function octagon(x0, y0, x1, y1, cut) {
  return convex([
    [x0 + cut, y0], [x1 - cut, y0], [x1, y0 + cut], [x1, y1 - cut],
    [x1 - cut, y1], [x0 + cut, y1], [x0, y1 - cut], [x0, y0 + cut],
  ]);
}

// Each letter is a list of convex-ish parts; parts are kept apart so the shading
// can give every stroke its own facet.
function letters() {
  const K = (() => {
    const x = 0, box = rect(x, 0, x + 280, H);
    return [
      rect(x, 0, x + W, H),
      intersect(stroke(x + W - 10, 262, x + 300, -40, W + 6), box),
      intersect(stroke(x + 118, 198, x + 310, H + 30, W + 10), box),
    ];
  })();
  const E = (() => {
    const x = 330;
    return [
      rect(x, 0, x + W, H),
      rect(x, 0, x + 280, 72),
      rect(x, 174, x + 240, 246),
      rect(x, H - 72, x + 280, H),
    ];
  })();
  const L = (() => {
    const x = 660;
    return [rect(x, 0, x + W, H), rect(x, H - 72, x + 270, H)];
  })();
  const V = (() => {
    const x = 980, box = rect(x, 0, x + 290, H);
    return [
      intersect(stroke(x + 42, -20, x + 150, H + 20, W + 8), box),
      intersect(stroke(x + 248, -20, x + 140, H + 20, W + 8), box),
    ];
  })();
  const O = (() => {
    const x = 1320;
    return [subtract(octagon(x, 0, x + 280, H, 84), octagon(x + W, W, x + 280 - W, H - W, 46))];
  })();
  return [K, E, L, V, O];
}

function wordmark() {
  const parts = letters().flat();
  return { shape: union(parts), parts, width: 1600, height: H };
}

module.exports = { wordmark, letters };
