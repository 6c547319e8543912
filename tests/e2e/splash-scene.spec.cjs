'use strict';
// The hero scene on a page clock the test moves: the cycle's phases and
// timings, reset while the page is hidden, restart 5 s after it shows again.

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

function sceneState(page) {
  return page.evaluate(() => {
    const scene = document.getElementById('scene');
    const runner = (id) => {
      const el = document.getElementById(id);
      return { running: el.classList.contains('is-running'), visible: getComputedStyle(el).visibility === 'visible', to: el.style.transform, transition: el.style.transition };
    };
    return {
      phase: scene.dataset.phase,
      right: runner('human-run_r'),
      left: runner('human-run_l'),
      figure: document.getElementById('dark-elf-female').classList.contains('is-playing'),
    };
  });
}

// The page's visibility as the browser reports it, switched the way a
// minimised window would switch it.
function setHidden(page, hidden) {
  return page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

const IDLE = { phase: 'waiting', right: false, left: false, figure: false };
const brief = (st) => ({ phase: st.phase, right: st.right.running, left: st.left.running, figure: st.figure });

test('one cycle: right runner, figure, left runner, rest; the next cycle 35 s after the first', async () => {
  const page = await s.openFixture(browser, server.base, { clock: true });
  await page.evaluate(() => KelvoScene.start());
  assert.deepEqual(brief(await sceneState(page)), IDLE);

  await page.clock.runFor(4900);
  assert.deepEqual(brief(await sceneState(page)), IDLE, 'nothing before 5 s');
  await page.clock.runFor(200);
  let st = await sceneState(page);
  assert.deepEqual(brief(st), { phase: 'right', right: true, left: false, figure: false });
  assert.equal(st.right.visible, true);
  // one linear 5 s transition from the left edge to the right edge
  assert.equal(st.right.to, 'translateX(523px)');
  assert.equal(st.right.transition, 'transform 5000ms linear');

  await page.clock.runFor(5000);
  assert.deepEqual(brief(await sceneState(page)), { phase: 'elf', right: true, left: false, figure: true });

  await page.clock.runFor(5000);
  st = await sceneState(page);
  assert.deepEqual(brief(st), { phase: 'left', right: false, left: true, figure: true });
  assert.equal(st.right.visible, false);
  assert.equal(st.left.to, 'translateX(-85px)');

  await page.clock.runFor(5000);
  st = await sceneState(page);
  assert.equal(st.phase, 'waiting');
  assert.equal(st.left.running, false);

  await page.clock.runFor(19800);
  assert.equal((await sceneState(page)).phase, 'waiting');
  await page.clock.runFor(200); // 5 s + 35 s after the start
  assert.equal((await sceneState(page)).phase, 'right');

  // a second start is ignored: no second cycle runs beside the first
  await page.evaluate(() => KelvoScene.start());
  await page.clock.runFor(5000);
  assert.equal((await sceneState(page)).phase, 'elf');
  await page.context().close();
});

test('hiding the page mid-cycle removes the figures; showing it restarts the cycle 5 s later', async () => {
  const page = await s.openFixture(browser, server.base, { clock: true });
  await page.evaluate(() => KelvoScene.start());
  await page.clock.runFor(17000); // left runner on his way, figure done but still in her class
  assert.deepEqual(brief(await sceneState(page)), { phase: 'left', right: false, left: true, figure: true });

  await setHidden(page, true);
  let st = await sceneState(page);
  assert.deepEqual(brief(st), IDLE);
  assert.equal(st.left.visible, false);
  // parked at their starting edges without a transition
  assert.equal(st.right.to, 'translateX(-85px)');
  assert.equal(st.left.to, 'translateX(523px)');
  assert.equal(st.left.transition, '');
  await page.clock.runFor(60000);
  assert.deepEqual(brief(await sceneState(page)), IDLE, 'no pending step survives the reset');

  await setHidden(page, false);
  await page.clock.runFor(4900);
  assert.equal((await sceneState(page)).phase, 'waiting');
  await page.clock.runFor(200);
  assert.equal((await sceneState(page)).phase, 'right');

  await page.evaluate(() => KelvoScene.stop());
  assert.deepEqual(brief(await sceneState(page)), IDLE);
  await page.clock.runFor(60000);
  assert.deepEqual(brief(await sceneState(page)), IDLE, 'stopped for good');
  await page.context().close();
});
