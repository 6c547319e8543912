'use strict';
// What each group of the idle home page's animations costs in headless
// Chromium with software rendering: the page settles once, then for each
// variant a style sheet holds every animation but the group's, and the CPU
// share of the browser's process tree is counted. Prints one JSON line per
// variant ("all": nothing held, "none": everything held).
//
//   node bench/idle/breakdown.cjs HARNESS SECONDS SETTLE_SECONDS

const fs = require('fs');
const os = require('os');
const path = require('path');
const ticks = require('./ticks.cjs');
const { startHarness, launchBrowser, newPlayerPage } = require('./harness.cjs');
const { variants } = require('./variants.cjs');

const [harnessPath, secondsArg, settleArg] = process.argv.slice(2);
const SECONDS = Number(secondsArg) || 10;
const SETTLE = Number(settleArg) || 8;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-idle-'));
  const harness = await startHarness(harnessPath, work);
  const browser = await launchBrowser();
  try {
    const page = await newPlayerPage(browser);
    await page.goto(harness.base + 'index.html');
    await page.waitForFunction(() => ['ready', 'failed', 'frozen'].includes(document.body.dataset.startup));
    await sleep(SETTLE * 1000);
    for (const [name, css, script] of variants()) {
      await page.evaluate((text) => {
        let style = document.getElementById('kelvo-bench-hold');
        if (!style) {
          style = document.createElement('style');
          style.id = 'kelvo-bench-hold';
          document.head.appendChild(style);
        }
        style.textContent = text;
      }, css);
      await page.evaluate(script);
      await sleep(1500);
      const before = ticks.tree(process.pid, { excludeRoot: true });
      await sleep(SECONDS * 1000);
      const after = ticks.tree(process.pid, { excludeRoot: true });
      console.log(JSON.stringify({ engine: 'chromium', variant: name, ...ticks.share(before, after) }));
    }
  } finally {
    await browser.close();
    harness.child.removeAllListeners('exit');
    harness.child.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
