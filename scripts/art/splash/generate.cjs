#!/usr/bin/env node
'use strict';
// Regenerates the splash and hero-scene artwork from scratch:
//   node scripts/art/splash/generate.cjs [--only plate,logo,motion,scene]
// Needs img2webp (Debian package "webp") for the animated motion file.
// Output goes to frontend/assets/; everything is deterministic.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const R = require('./raster.cjs');

const ROOT = path.resolve(__dirname, '../../..');
const ASSETS = path.join(ROOT, 'frontend/assets');
const only = (() => {
  const i = process.argv.indexOf('--only');
  return i > 0 ? new Set(process.argv[i + 1].split(',')) : null;
})();
const want = (name) => !only || only.has(name);

function save(rel, img, opts) {
  const file = path.join(ASSETS, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  R.writePNG(file, img.width, img.height, img.channels, R.toBytes(img, opts));
  console.log(`${rel}: ${img.width}x${img.height}, ${fs.statSync(file).size} bytes`);
}

function writePPM(file, img) {
  const bytes = R.toBytes(img);
  fs.writeFileSync(file, Buffer.concat([Buffer.from(`P6\n${img.width} ${img.height}\n255\n`), Buffer.from(bytes)]));
}

if (want('plate')) save('kelvo-ice-eclipse-005.png', require('./plate.cjs').render(), { dither: 1 });
if (want('logo')) save('kelvo-splash-ice.png', require('./logo.cjs').render());

if (want('motion')) {
  const M = require('./motion.cjs');
  save('splash005/reference-still.png', M.renderFrame(0, { still: true }));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-motion-'));
  try {
    // -kmax 1: every frame a key frame, so any frame decodes on its own.
    const args = ['-loop', '0', '-kmax', '1', '-lossy', '-q', '84', '-m', '6'];
    for (let f = 0; f < M.FRAMES; f++) {
      const file = path.join(tmp, `f${String(f).padStart(3, '0')}.ppm`);
      writePPM(file, M.renderFrame(f));
      // Whole-millisecond durations that add up to exact 30 fps timestamps.
      const d = Math.round(((f + 1) * 1000) / M.FPS) - Math.round((f * 1000) / M.FPS);
      args.push('-d', String(d), file);
    }
    const out = path.join(ASSETS, 'splash005/motion-reference.webp');
    execFileSync('img2webp', [...args, '-o', out], { stdio: ['ignore', 'ignore', 'inherit'] });
    console.log(`splash005/motion-reference.webp: ${M.FRAMES} frames, ${fs.statSync(out).size} bytes`);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

if (want('scene')) {
  const S = require('./scene.cjs');
  save('scene/human-run-r.png', S.runnerRight());
  save('scene/human-run-l.png', S.runnerLeft());
  save('scene/dark-elf-female.png', S.elfStrip());
  save('scene/fire-small.png', S.smallFireStrip());
  save('scene/fire-blue.png', S.blueFire());
  save('scene/fire-stat.png', S.staticGlow());
  save('scene/foreground.png', S.foreground());
}
