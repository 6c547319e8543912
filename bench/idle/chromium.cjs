'use strict';
// CPU share of the idle player page in headless Chromium with software
// rendering, the page served by the test harness (the real application
// object, no release source). For each case a fresh browser opens the page,
// waits until start-up has settled, then counts the CPU ticks of the whole
// browser process tree over the window. Prints one JSON line per case.
//
//   node bench/idle/chromium.cjs HARNESS SECONDS SETTLE_SECONDS CASE...
//   CASE: home | splash | settings | unfocused | game | reduced
// unfocused: the page lost its focus (its own blur) 15 s before the count;
// game: the application reported the game running; reduced: the browser
// asks for reduced motion.
// KELVO_IDLE_WEB=DIR serves another page tree (for example an older one).

const fs = require('fs');
const os = require('os');
const path = require('path');
const ticks = require('./ticks.cjs');
const { startHarness, launchBrowser, newPlayerPage } = require('./harness.cjs');

const [harnessPath, secondsArg, settleArg, ...cases] = process.argv.slice(2);
const SECONDS = Number(secondsArg) || 30;
const SETTLE = Number(settleArg) || 8;

const QUERY = { home: '', splash: '?screen=splash', settings: '?screen=settings', unfocused: '', game: '', reduced: '' };
const UNFOCUSED_SECONDS = 15;

async function measure(base, name) {
  const browser = await launchBrowser();
  try {
    const page = await newPlayerPage(browser, { reducedMotion: name === 'reduced' ? 'reduce' : 'no-preference' });
    await page.goto(base + 'index.html' + QUERY[name]);
    await page.waitForFunction(() => ['ready', 'failed', 'frozen'].includes(document.body.dataset.startup));
    const startup = await page.evaluate(() => document.body.dataset.startup);
    if (name === 'settings') await page.waitForSelector('dialog#settings[open]');
    await new Promise((r) => setTimeout(r, SETTLE * 1000));
    if (name === 'unfocused') {
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await new Promise((r) => setTimeout(r, UNFOCUSED_SECONDS * 1000));
    }
    if (name === 'game') {
      // as the application delivers its event
      await page.evaluate(() => window.kelvo.__events(JSON.stringify([['game', JSON.stringify({ running: true })]])));
      await new Promise((r) => setTimeout(r, 1000));
    }
    const animations = await page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
    const before = ticks.tree(process.pid, { excludeRoot: true });
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const after = ticks.tree(process.pid, { excludeRoot: true });
    return { engine: 'chromium', case: name, startup, running: animations, ...ticks.share(before, after) };
  } finally {
    await browser.close();
  }
}

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-idle-'));
  const harness = await startHarness(harnessPath, work);
  try {
    for (const name of cases) {
      if (!(name in QUERY)) throw new Error('unknown case ' + name);
      console.log(JSON.stringify(await measure(harness.base, name)));
    }
  } finally {
    harness.child.removeAllListeners('exit');
    harness.child.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
