'use strict';
// Writes the hero's pre-drawn pictures: the vector pictures the idle page
// repaints around its animations, drawn once at twice their size with the
// glow or shadow filters they carry on the page baked in. A software
// renderer (the own window without a graphics device) repaints the pictures
// under every animated part on every frame, and a vector picture with a
// blurred shadow is redrawn and blurred anew each time; a plain bitmap is
// copied. Run from the repository root after changing one of the sources:
//
//   node bench/idle/baked-images.cjs
//
// Each entry: source, output, CSS size, how the page fits it into that size
// (an image element stretches it, a card's background contains it), the
// filter the page drew it with and the margin the baked shadow needs around
// the picture (px). Bitmaps are drawn at twice the CSS size. The page draws an output at its CSS size plus twice
// the margin, the margin taken back by a negative margin (launcher.css).

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const ASSETS = path.resolve(__dirname, '..', '..', 'frontend', 'assets');
const LETTER_SHADOW = 'drop-shadow(0 0 8px rgba(143, 216, 255, 0.55)) drop-shadow(0 4px 6px rgba(0, 0, 0, 0.6))';
const frameGlow = (colour) => 'drop-shadow(0 0 10px color-mix(in srgb, ' + colour + ' 60%, transparent))';
const IMAGES = [
  ...['k', 'e', 'l', 'v', 'o'].map((l) => ['logo/letter-' + l + '.svg', 'logo/letter-' + l + '.png', 54, 70, 'fill', LETTER_SHADOW, 16]),
  ['logo/crystal.svg', 'logo/crystal.png', 210, 210, 'fill', 'none', 0],
  ['logo/caption.svg', 'logo/caption.png', 260, 24, 'fill', 'none', 0],
  ['cards/frame-green.svg', 'cards/frame-green.png', 111, 110, 'contain', frameGlow('#2fd27a'), 20],
  ['cards/frame-aqua.svg', 'cards/frame-aqua.png', 111, 110, 'contain', frameGlow('#2fd6e0'), 20],
  ['cards/frame-red.svg', 'cards/frame-red.png', 111, 110, 'contain', frameGlow('#e0485a'), 20],
  ['cards/frame-blue.svg', 'cards/frame-blue.png', 111, 110, 'contain', frameGlow('#3f7fff'), 20],
];
const SCALE = 2;

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.KELVO_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage({ deviceScaleFactor: SCALE, viewport: { width: 400, height: 400 } });
    for (const [src, dst, w, h, fit, filter, margin] of IMAGES) {
      const url = 'data:image/svg+xml;base64,' + fs.readFileSync(path.join(ASSETS, src)).toString('base64');
      await page.setContent('<style>html, body { margin: 0; background: transparent; }</style>' +
        '<div id="box" style="width: ' + (w + 2 * margin) + 'px; height: ' + (h + 2 * margin) + 'px; padding: ' + margin + 'px; box-sizing: border-box">' +
        '<div style="width: ' + w + 'px; height: ' + h + 'px; background: url(\'' + url + '\') center / ' + (fit === 'fill' ? '100% 100%' : 'contain') + ' no-repeat; filter: ' + filter + '"></div></div>');
      await page.evaluate(() => document.fonts.ready);
      const box = await page.$('#box');
      await box.screenshot({ path: path.join(ASSETS, dst), omitBackground: true });
      console.log(dst);
    }
  } finally {
    await browser.close();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
