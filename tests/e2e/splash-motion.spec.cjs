'use strict';
// The splash's light effect in a real browser: both frame sources, the baked
// title painted out, the fallbacks, the frozen frame of the real page, and
// screenshots of the splash at several times.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./fixtures/splash-harness.cjs');

let server;
let browser;
before(async () => {
  server = await s.startFixtureServer();
  browser = await s.launchBrowser();
});
after(async () => {
  await browser.close();
  await server.close();
});

test('motion file missing: the plate, logo and caption still show, data-renderer "fallback"', async () => {
  const page = await s.openFixture(browser, server.base, { clock: true });
  await s.play(page, { readyAfter: 100 });
  assert.equal(await s.attr(page, 'renderer'), 'fallback');
  assert.equal(await s.attr(page, 'rendererReason'), 'Motion unavailable');
  await page.clock.runFor(800);
  const look = await page.evaluate(() => ({
    canvases: [...document.querySelectorAll('#splash canvas')].map((c) => c.hidden),
    plate: document.querySelector('.splash-eclipse').style.opacity,
    logo: document.querySelector('.splash-kelvo').style.opacity,
    caption: document.querySelector('.splash-caption').style.opacity,
  }));
  assert.deepEqual(look, { canvases: [true, true], plate: '1', logo: '1', caption: '1' });
  assert.equal(await page.locator('.splash-kelvo').isVisible(), true);
  await page.context().close();
});

// Brightness of the effect's two canvases (drawn over black) on a coarse grid,
// plus the share of the stage the light covers.
function effectProfile() {
  const c = document.createElement('canvas');
  c.width = 128;
  c.height = 72;
  const g = c.getContext('2d');
  g.fillStyle = '#000';
  g.fillRect(0, 0, 128, 72);
  g.drawImage(document.getElementById('splash-front'), 0, 0, 128, 72);
  const d = g.getImageData(0, 0, 128, 72).data;
  const grid = [];
  let lit = 0, red = 0, blue = 0;
  for (let i = 0; i < d.length; i += 4) {
    const v = Math.max(d[i], d[i + 1], d[i + 2]);
    grid.push(v);
    if (v > 60) {
      lit++;
      red += d[i];
      blue += d[i + 2];
    }
  }
  return { grid, lit: lit / (128 * 72), red: red / (lit || 1), blue: blue / (lit || 1) };
}

test('both frame sources (ImageDecoder and the WebP taken apart) draw the same light', async () => {
  const profiles = {};
  for (const [source, noImageDecoder] of [['image-decoder', false], ['webp-frames', true]]) {
    const page = await s.openFixture(browser, server.base, { motion: true, noImageDecoder });
    await s.play(page, { freeze: 1800 });
    assert.equal(await s.attr(page, 'renderer'), 'reference-motion');
    assert.equal(await s.attr(page, 'frames'), '90');
    assert.equal(await s.attr(page, 'frameSource'), source);
    await s.waitFor(page, () => document.getElementById('splash').dataset.motionFrame === '54');
    assert.equal(await s.attr(page, 'phase'), 'wrap');
    profiles[source] = await page.evaluate(effectProfile);
    assert.deepEqual(page.kelvoErrors, []);
    await page.context().close();
  }
  const a = profiles['image-decoder'];
  const b = profiles['webp-frames'];
  // the light crosses in front of the logo on a good part of the stage
  assert.ok(a.lit > 0.01, `front light covers ${a.lit}`);
  // the warm motion comes out cold: blue leads red in the light
  assert.ok(a.blue > a.red * 1.1, `blue ${a.blue} against red ${a.red}`);
  let diff = 0;
  for (let i = 0; i < a.grid.length; i++) diff += Math.abs(a.grid[i] - b.grid[i]);
  diff /= a.grid.length;
  assert.ok(diff < 2, `mean difference ${diff} of 255`);
});

// Measures how much the title stands out from the light around it: for every
// pixel of a letter, its distance from the mean of the nearby pixels that lie
// clearly off the letters (8 to 14 px away).
async function titleContrast(page, time) {
  return page.evaluate(async (t) => {
    const W = 1280, H = 720;
    const pixels = async (source) => {
      const c = document.createElement('canvas');
      c.width = W;
      c.height = H;
      const g = c.getContext('2d');
      g.fillStyle = '#000';
      g.fillRect(0, 0, W, H);
      for (const s of [].concat(source)) g.drawImage(s, 0, 0, W, H);
      return g.getImageData(0, 0, W, H).data;
    };
    const bytes = async (url) => (await fetch(url)).arrayBuffer();
    const still = await pixels(await createImageBitmap(new Blob([await bytes(KelvoSplashMotion.stillUrl)]), { colorSpaceConversion: 'none' }));
    const decoder = new ImageDecoder({ data: await bytes(KelvoSplashMotion.motionUrl), type: 'image/webp', colorSpaceConversion: 'none' });
    const frame = await pixels((await decoder.decode({ frameIndex: Math.floor(t * 30) })).image);

    // The effect alone: fresh canvases over a black plate.
    const back = document.createElement('canvas');
    const front = document.createElement('canvas');
    back.width = front.width = W;
    back.height = front.height = H;
    const black = document.createElement('canvas');
    black.getContext('2d').fillRect(0, 0, black.width, black.height);
    const fx = await KelvoSplashMotion.create(back, front, black);
    fx.render(t, 1);
    await fx.settled();
    const out = await pixels([back, front]);
    fx.close();

    const bright = (d, i) => Math.max(d[i], d[i + 1], d[i + 2]) / 255;
    const core = new Uint8Array(W * H);
    let x0 = W, x1 = 0, y0 = H, y1 = 0;
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      if (bright(still, (y * W + x) * 4) > 0.3) {
        core[y * W + x] = 1;
        x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
      }
    }
    const near = (x, y, r) => {
      for (let dy = -r; dy <= r; dy++) for (let dx = -r; dx <= r; dx++) if (core[(y + dy) * W + x + dx]) return true;
      return false;
    };
    const ring = new Uint8Array(W * H);
    for (let y = y0 - 20; y <= y1 + 20; y++) for (let x = x0 - 20; x <= x1 + 20; x++) {
      if (!near(x, y, 7) && near(x, y, 14)) ring[y * W + x] = 1;
    }
    const light = (d) => {
      const v = new Float32Array(W * H);
      for (let i = 0; i < W * H; i++) v[i] = d === out ? bright(out, i * 4) : Math.max(0, ...[0, 1, 2].map((c) => frame[i * 4 + c] - still[i * 4 + c])) / 255;
      return v;
    };
    const contrast = (v) => {
      let sum = 0, n = 0;
      for (let y = y0; y <= y1; y += 2) for (let x = x0; x <= x1; x += 2) {
        if (!core[y * W + x]) continue;
        let rs = 0, rn = 0;
        for (let dy = -16; dy <= 16; dy += 2) for (let dx = -16; dx <= 16; dx += 2) {
          const j = (y + dy) * W + x + dx;
          if (ring[j]) { rs += v[j]; rn++; }
        }
        if (!rn) continue;
        sum += Math.abs(v[y * W + x] - rs / rn);
        n++;
      }
      return sum / n;
    };
    return { isolated: contrast(light(frame)), shown: contrast(light(out)), box: [x0, y0, x1, y1] };
  }, time);
}

test('the title baked into the motion never shows: it stands out of the isolated light but not out of the effect', async () => {
  const page = await s.openFixture(browser, server.base, { motion: true });
  // while the glint crosses the title, and later when only the firelight lies on it
  for (const t of [1.47, 2.9]) {
    const c = await titleContrast(page, t);
    assert.ok(c.isolated > 0.08, `at ${t} s the isolated light shows the title (contrast ${c.isolated})`);
    assert.ok(c.shown < c.isolated / 4 && c.shown < 0.04, `at ${t} s the effect shows the title (contrast ${c.shown}, isolated ${c.isolated})`);
  }
  await page.context().close();
});

test('the still layers show before the light is ready; a frame that fails to render: data-motion-error, canvases hidden, the splash goes on as the fallback', async () => {
  const page = await s.openFixture(browser, server.base, { clock: true, motion: true });
  await page.evaluate(() => kelvoTest.play({ readyAfter: 100 }));
  await page.evaluate(() => Promise.all([...document.querySelectorAll('#splash img')].map((img) => img.decode())));
  // The light is set up only once the still splash has been on screen: the
  // logo and the caption are fully shown before that.
  await page.clock.runFor(500);
  const still = await page.evaluate(() => ({
    logo: document.querySelector('.splash-kelvo').style.opacity,
    caption: document.querySelector('.splash-caption').style.opacity,
  }));
  assert.deepEqual(still, { logo: '1', caption: '1' });
  await s.waitFor(page, () => document.getElementById('splash').dataset.renderer);
  assert.equal(await s.attr(page, 'renderer'), 'reference-motion');
  await page.clock.runFor(100);
  await page.evaluate(() => document.getElementById('splash-back').getContext('webgl').getExtension('WEBGL_lose_context').loseContext());
  await page.clock.runFor(100);
  assert.equal(await s.attr(page, 'motionError'), 'WebGL context lost');
  const look = await page.evaluate(() => ({
    canvases: [...document.querySelectorAll('#splash canvas')].map((c) => c.hidden),
    plate: Number(document.querySelector('.splash-eclipse').style.opacity),
  }));
  assert.deepEqual(look.canvases, [true, true]);
  assert.ok(look.plate > 0.5, 'the plate image takes over');
  for (let i = 0; i < 200 && (await page.evaluate(() => kelvoTest.state)) === 'playing'; i++) await page.clock.runFor(50);
  assert.equal(await page.evaluate(() => kelvoTest.state), 'done');
  await page.context().close();
});

test('screen=splash&frame=1800 freezes the real page at 1.8 s', async () => {
  const page = await s.openFixture(browser, server.base, { motion: true, page: 'index.html?screen=splash&frame=1800' });
  await s.waitFor(page, () => document.body.dataset.startup);
  assert.equal(await page.evaluate(() => document.body.dataset.startup), 'frozen');
  await s.waitFor(page, () => document.getElementById('splash').dataset.motionFrame === '54');
  await new Promise((r) => setTimeout(r, 1500));
  const state = await page.evaluate(() => {
    const el = document.getElementById('splash');
    return { hidden: el.hidden, out: el.classList.contains('out'), phase: el.dataset.phase, frame: el.dataset.motionFrame };
  });
  assert.deepEqual(state, { hidden: false, out: false, phase: 'wrap', frame: '54' });
  assert.equal(await page.locator('#splash').isVisible(), true);
  await s.screenshot(page, 'splash-1800');
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('screenshots of the splash at several times, with either frame source', async () => {
  for (const [frame, noImageDecoder] of [[300, false], [900, false], [2600, false], [3800, false], [1800, true]]) {
    const page = await s.openFixture(browser, server.base, { motion: true, noImageDecoder });
    await s.play(page, { freeze: frame });
    const index = String(Math.min(89, Math.floor((frame / 1000) * 30)));
    await s.waitFor(page, (i) => document.getElementById('splash').dataset.motionFrame === i, index);
    await s.screenshot(page, `splash-${String(frame).padStart(4, '0')}${noImageDecoder ? '-webp-frames' : ''}`);
    assert.deepEqual(page.kelvoErrors, []);
    await page.context().close();
  }
});
