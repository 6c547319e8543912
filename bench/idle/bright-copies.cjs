'use strict';
// Writes the "bright copies" the page fades in over an image to draw a
// brightness pulse without a filter: for brightness(1 + d) at the peak, the
// copy (same alpha a, colour c' = min(1, (1 + d) c) - (1 - a) c) drawn over
// the image at opacity k gives a c (1 + d k) in premultiplied colour, which
// is what brightness(1 + d k) gives (up to clamping). Run from the
// repository root after changing one of the source images:
//
//   node bench/idle/bright-copies.cjs

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const ASSETS = path.resolve(__dirname, '..', '..', 'frontend', 'assets');
// source, copy, peak brightness, drawn size, scale of the copy (the vector
// crystal at twice its size, pictures at their own)
const COPIES = [
  ['logo/crystal.svg', 'logo/crystal-bright.png', 1.4, 210, 210, 2],
  ['scene/fire-stat.png', 'scene/fire-stat-bright.png', 1.07, 220, 110, 1],
  ['scene/fire-blue.png', 'scene/fire-blue-bright.png', 1.3, 64, 88, 1],
];

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.KELVO_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage();
    for (const [src, dst, peak, w, h, scale] of COPIES) {
      const type = src.endsWith('.svg') ? 'image/svg+xml' : 'image/png';
      const data = 'data:' + type + ';base64,' + fs.readFileSync(path.join(ASSETS, src)).toString('base64');
      const png = await page.evaluate(async ([url, d, width, height]) => {
        const img = new Image();
        img.src = url;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const ctx = canvas.getContext('2d', { colorSpace: 'srgb' });
        ctx.drawImage(img, 0, 0, width, height);
        const pixels = ctx.getImageData(0, 0, width, height);
        const p = pixels.data;
        for (let i = 0; i < p.length; i += 4) {
          const a = p[i + 3] / 255;
          for (let c = 0; c < 3; c++) {
            const v = p[i + c] / 255;
            p[i + c] = Math.round(255 * Math.max(0, Math.min(1, Math.min(1, d * v) - (1 - a) * v)));
          }
        }
        ctx.putImageData(pixels, 0, 0);
        return canvas.toDataURL('image/png');
      }, [data, peak, w * scale, h * scale]);
      fs.writeFileSync(path.join(ASSETS, dst), Buffer.from(png.split(',')[1], 'base64'));
      console.log(dst);
    }
  } finally {
    await browser.close();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
