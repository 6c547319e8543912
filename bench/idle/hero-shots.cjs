'use strict';
// Hero screenshots in headless Chromium for comparing page versions: the page
// tree WEB served by the test harness, posed by pose.js, written as
// OUT/chromium-hero.png (the hero crop) and OUT/chromium-page.png.
//
//   node bench/idle/hero-shots.cjs HARNESS WEB OUT

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { chromium } = require('playwright-core');

const [harness, web, out] = process.argv.slice(2);
const POSE = fs.readFileSync(path.join(__dirname, 'pose.js'), 'utf8');

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-shots-'));
  fs.mkdirSync(path.join(work, 'launcher'));
  const exe = path.join(work, 'launcher', 'Kelvo Updater.exe');
  fs.writeFileSync(exe, 'launcher');
  const child = spawn(harness, ['--kind', 'player', '--exe', exe, '--web', path.resolve(web)], {
    env: Object.assign({}, process.env, { XDG_CONFIG_HOME: path.join(work, 'config') }),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const base = await new Promise((resolve) => {
    let text = '';
    child.stdout.on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim().replace(/\/?$/, '/'));
    });
  });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--disable-gpu'] });
  try {
    const page = await browser.newPage({ viewport: { width: 1130, height: 675 } });
    await page.goto(base + 'index.html');
    await page.waitForFunction(() => document.body.dataset.startup === 'ready', null, { timeout: 120000 });
    await page.evaluate(POSE);
    await page.waitForTimeout(500);
    fs.mkdirSync(out, { recursive: true });
    await page.screenshot({ path: path.join(out, 'chromium-page.png') });
    await page.screenshot({ path: path.join(out, 'chromium-hero.png'), clip: { x: 185, y: 52, width: 945, height: 417 } });
  } finally {
    await browser.close();
    child.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
