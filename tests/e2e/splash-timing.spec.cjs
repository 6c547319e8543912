'use strict';
// Splash timing in a real browser on a page clock the test moves: minimum
// visible time, fade lengths, late readiness, reduced motion, failure, skip.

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

// One animation frame of the page clock is 16 ms; the splash renders at most
// every 32 ms, so a step lands at most two frames after its due time.
const SLACK = 40;

async function snapshot(page) {
  return page.evaluate(() => {
    const el = document.getElementById('splash');
    return {
      hidden: el.hidden,
      out: el.classList.contains('out'),
      phase: el.dataset.phase,
      fade: el.style.getPropertyValue('--splash-fade'),
      state: kelvoTest.state,
      timing: KelvoSplash.timing,
    };
  });
}

// Moves the clock until `done` holds for the snapshot (at most `limit` ms).
async function runUntil(page, done, limit) {
  for (let t = 0; t <= limit; t += 20) {
    const snap = await snapshot(page);
    if (done(snap)) return snap;
    await page.clock.runFor(20);
  }
  throw new Error('condition not reached in ' + limit + ' ms of page time');
}

// The timing does not depend on the renderer; these run on the still fallback
// because software WebGL takes seconds per frame here (the live effect in a
// play is covered by the motion tests).
for (const row of [
  { name: 'ready after 300 ms: shown until 2500 ms, then a 600 ms fade', readyAfter: 300, revealAt: 2500 },
  { name: 'ready after 6 s: the fade starts right after', readyAfter: 6000, revealAt: 6000 },
]) {
  test(row.name, async () => {
    const page = await s.openFixture(browser, server.base, { clock: true });
    await s.play(page, { readyAfter: row.readyAfter });

    // Still up (and not fading) a little before the reveal is due.
    await page.clock.runFor(row.revealAt - 100);
    let snap = await snapshot(page);
    assert.equal(snap.hidden, false);
    assert.equal(snap.out, false);
    assert.notEqual(snap.phase, 'revealing');

    snap = await runUntil(page, (x) => x.out, 400);
    const t = snap.timing;
    assert.ok(t.ready - t.start >= row.readyAfter, 'ready recorded when the preparation settled');
    assert.ok(t.reveal - t.start >= row.revealAt, `reveal at ${t.reveal - t.start} ms`);
    assert.ok(t.reveal - t.start < row.revealAt + SLACK, `reveal at ${t.reveal - t.start} ms`);
    assert.equal(snap.phase, 'revealing');
    assert.equal(snap.fade, '600ms');
    assert.equal(snap.hidden, false, 'visible while fading');

    snap = await runUntil(page, (x) => x.hidden, 800);
    const f = snap.timing;
    assert.ok(f.finish - f.reveal >= 600 && f.finish - f.reveal < 600 + SLACK, `fade took ${f.finish - f.reveal} ms`);
    assert.equal(snap.state, 'done');
    await page.context().close();
  });
}

test('reduced motion: one still at 3.8 s, a 150 ms fade, and the hero scene never starts', async () => {
  const page = await s.openFixture(browser, server.base, { clock: true, motion: true, reducedMotion: true });
  await page.evaluate(() => kelvoTest.play({ readyAfter: 100 }));
  // The still shows at once; the light is set up two frames after its images
  // are decoded, and drawn once at 3.8 s.
  assert.equal(await page.evaluate(() => document.querySelector('.splash-kelvo').style.opacity), '1');
  await page.evaluate(() => Promise.all([...document.querySelectorAll('#splash img')].map((img) => img.decode())));
  await page.clock.runFor(50);
  await s.waitFor(page, () => document.getElementById('splash').dataset.motionFrame === '89');
  let snap = await snapshot(page);
  assert.equal(snap.phase, 'ambient');
  assert.equal(snap.fade, '150ms');
  assert.equal(await page.evaluate(() => document.querySelector('.splash-kelvo').style.opacity), '1');

  // No further frames are drawn while it waits for the minimum time.
  await page.evaluate(() => {
    window.drawn = 0;
    const gl = document.getElementById('splash-front').getContext('webgl');
    const draw = gl.drawArrays.bind(gl);
    gl.drawArrays = (...a) => { window.drawn++; return draw(...a); };
  });
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => window.drawn), 0);
  assert.equal((await snapshot(page)).phase, 'ambient');

  snap = await runUntil(page, (x) => x.hidden, 1500);
  const t = snap.timing;
  assert.ok(t.reveal - t.start >= 2500 && t.reveal - t.start < 2500 + SLACK);
  assert.ok(t.finish - t.reveal >= 150 && t.finish - t.reveal < 150 + SLACK, `fade took ${t.finish - t.reveal} ms`);

  await page.evaluate(() => KelvoScene.start());
  await page.clock.runFor(60000);
  assert.equal(await page.evaluate(() => document.getElementById('scene').dataset.phase), undefined);
  assert.equal(await page.locator('#scene .is-running, #scene .is-playing').count(), 0);
  await page.context().close();
});

test('a failing preparation stops the splash and passes the failure on; skip hides at once', async () => {
  const page = await s.openFixture(browser, server.base, { clock: true });
  await s.play(page, { readyAfter: 400, fail: 'State недоступен' });
  const snap = await runUntil(page, (x) => x.state !== 'playing', 1000);
  assert.equal(snap.state, 'failed: State недоступен');
  assert.equal(snap.out, false, 'no fade: the page hides the splash itself');

  await s.play(page, { skip: true });
  await s.waitFor(page, () => kelvoTest.state === 'done');
  assert.equal((await snapshot(page)).hidden, true);
  await page.context().close();
});
