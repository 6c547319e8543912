'use strict';
// The idle page may animate only what the compositor moves without
// repainting (transform and opacity), each animated element on a layer of
// its own; animations hold while nobody can see them (hidden window, page
// covered by the settings dialog or a bottom panel) and rest on their first
// frame while nobody attends the page (no focus for a while, the game
// running, reduced motion); the administration screen does not animate
// while idle.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const k = require('./support.cjs');

let server;
let browser;
before(async () => {
  server = await k.startServer();
  browser = await k.launchBrowser();
});
after(async () => {
  await browser.close();
  await server.close();
});

// Every animation of the document: what it animates, on which element, with
// its play state and the element's will-change.
function animations(page) {
  return page.evaluate(() => document.getAnimations().map((a) => {
    const effect = a.effect;
    const target = effect && effect.target;
    const pseudo = (effect && effect.pseudoElement) || null;
    const props = new Set();
    (effect ? effect.getKeyframes() : []).forEach((frame) => {
      Object.keys(frame).forEach((key) => {
        if (!['offset', 'computedOffset', 'easing', 'composite'].includes(key)) props.add(key);
      });
    });
    const label = target ? (target.id ? '#' + target.id : target.className || target.tagName) + (pseudo || '') : '?';
    return {
      kind: a.constructor.name,
      name: a.animationName || a.transitionProperty || a.constructor.name,
      label,
      props: Array.from(props),
      state: a.playState,
      inPlayer: !!(target && target.closest && target.closest('#player-app')),
      willChange: target ? getComputedStyle(target, pseudo).willChange : '',
    };
  }));
}

const hide = (page, hidden) => page.evaluate((h) => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

// The figures on stage, as during a scene cycle.
const figuresOnStage = (page) => page.evaluate(() => {
  KelvoScene.stop();
  document.getElementById('human-run_r').classList.add('is-running');
  document.getElementById('human-run_l').classList.add('is-running');
  document.getElementById('dark-elf-female').classList.add('is-playing');
});

test('the idle home page animates only transform and opacity, each on its own layer', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  await figuresOnStage(page);
  const all = (await animations(page)).filter((a) => a.state === 'running');
  // particles, sway, crystal, shine, glows, fires, runners, figure, bubbles
  assert.ok(all.length >= 30, 'the hero runs its animations: ' + all.length);
  const names = new Set(all.map((a) => a.name));
  for (const name of ['server-particle', 'server-sway', 'crystal-pulse', 'play-shine', 'kelvo-glow-flicker',
    'kelvo-blue-flicker', 'kelvo-fire-frames', 'kelvo-run-frames', 'kelvo-elf-frames', 'kelvo-elf-step']) {
    assert.ok(names.has(name), name + ' runs');
  }
  const offenders = all.filter((a) => a.props.some((p) => p !== 'transform' && p !== 'opacity'));
  assert.deepEqual(offenders.map((a) => a.label + ' ' + a.name + ': ' + a.props.join(',')), []);
  const unlayered = all.filter((a) => a.props.some((p) => !a.willChange.includes(p)));
  assert.deepEqual(unlayered.map((a) => a.label + ' ' + a.name + ' will-change: ' + a.willChange), []);
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

// The slow brightness pulses as they were drawn before they were stepped:
// opacity of the bright copy (gain = brightness added at full opacity),
// eased between the points.
const PULSES = [
  { label: 'fire glow', target: '#scene .fire-stat', pseudo: '::after', name: 'kelvo-glow-flicker', period: 14, gain: 0.07,
    points: [[0, 0], [0.25, 6 / 7], [0.65, 1], [0.8, 6 / 7], [1, 0]] },
  { label: 'blue fire', target: '#scene .fire-blue', pseudo: '::after', name: 'kelvo-blue-flicker', period: 6, gain: 0.3,
    points: [[0, 0], [0.2, 1 / 3], [0.25, 1], [0.65, 17 / 30], [0.8, 1 / 3], [1, 0]] },
  { label: 'crystal', target: '.hero-logo-crystal', pseudo: '::after', name: 'crystal-pulse', period: 2, gain: 0.4,
    points: [[0, 0], [0.5, 1], [1, 0]] },
];

test('the slow pulses follow their brightness curves, changing only on the fires\' frames', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  try {
    for (const pulse of PULSES) {
      // samples every 1/128 s, half a sample off the 1/32 s grid
      const samples = await page.evaluate(({ target, pseudo, name, period, points }) => {
        const host = document.querySelector(target);
        const stepped = host.getAnimations({ subtree: true }).find((a) => a.animationName === name);
        stepped.pause();
        const probe = document.createElement('div');
        document.body.appendChild(probe);
        const eased = probe.animate(points.map(([offset, opacity]) => ({ offset, opacity, easing: 'ease-in-out' })),
          { duration: period * 1000, fill: 'both' });
        eased.pause();
        const curveAt = (ms) => {
          eased.currentTime = ms;
          return Number(getComputedStyle(probe).opacity);
        };
        const out = [];
        for (let j = 0; j < period * 128; j++) {
          const ms = ((j + 0.5) * 1000) / 128;
          stepped.currentTime = ms;
          // the curve, and how far it moves over the fire frame around the sample
          const frame = Math.floor(j / 4);
          out.push([Number(getComputedStyle(host, pseudo).opacity), curveAt(ms),
            Math.abs(curveAt(((frame + 1) * 1000) / 32) - curveAt((frame * 1000) / 32))]);
        }
        probe.remove();
        stepped.play();
        return out;
      }, pulse);
      let changes = 0;
      samples.forEach(([drawn, curve, frameMove], j) => {
        // within half a per cent of brightness, or where the curve itself moves
        // faster than that within one fire frame, within that movement
        const allowed = Math.max(0.005, frameMove * pulse.gain) + 0.0002;
        assert.ok(Math.abs(drawn - curve) * pulse.gain <= allowed,
          pulse.label + ' at ' + ((j + 0.5) / 128).toFixed(3) + ' s: brightness off by ' + (Math.abs(drawn - curve) * pulse.gain).toFixed(4));
        if (j > 0 && drawn !== samples[j - 1][0]) {
          changes++;
          assert.equal(j % 4, 0, pulse.label + ' changes at ' + (j / 128).toFixed(4) + ' s, between two fire frames');
        }
      });
      // a pulse moves, but far less often than on every frame
      assert.ok(changes >= 10 && changes <= 32 * pulse.period, pulse.label + ' changes ' + changes + ' times');
    }
    assert.deepEqual(page.kelvoErrors, []);
  } finally {
    await page.context().close();
  }
});

test('the endless animations start on one grid of 1/32 s, also when a card is rebuilt later', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  try {
    const offGrid = () => page.evaluate(() => document.getAnimations()
      .filter((a) => a.animationName && a.playState === 'running' && a.effect.getTiming().iterations === Infinity)
      .map((a) => {
        const at = a.startTime / (1000 / 32);
        return { name: a.animationName, off: Math.abs(at - Math.round(at)) };
      })
      .filter((a) => a.off > 0.001)
      .map((a) => a.name));
    await page.waitForTimeout(2500);
    assert.deepEqual(await offGrid(), []);
    // a card moved in the row starts its embers and sway again, and they too
    // come onto the grid
    await page.evaluate(() => new Promise((resolve) => {
      const row = document.querySelector('.hero-servers-row');
      const slot = row.lastElementChild;
      setTimeout(() => {
        row.insertBefore(slot, row.lastElementChild);
        row.appendChild(slot);
        resolve();
      }, 7);
    }));
    // (the embers' delays, up to 2.7 s, have passed)
    await page.waitForTimeout(3000);
    assert.deepEqual(await offGrid(), []);
    assert.deepEqual(page.kelvoErrors, []);
  } finally {
    await page.context().close();
  }
});

// Holds every animation but `selector`'s, which runs through its cycle in
// `seconds`, so that a slow one changes on every frame too.
async function animateAlone(page, selector, seconds) {
  // (the splash gone, and the scene's figures off stage)
  await page.waitForFunction(() => document.getElementById('splash').hidden);
  await page.evaluate(() => KelvoScene.stop());
  await page.addStyleTag({ content: '*, *::before, *::after { animation-play-state: paused !important; } '
    + selector + ' { animation-play-state: running !important; animation-duration: ' + seconds + 's !important; }' });
  // (on a busy machine the hold of everything else takes a while to reach
  // the compositor)
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await page.waitForTimeout(1500);
}

// The rectangles the display compositor redrew in the root of each frame
// over `ms`, and the other surfaces it drew there.
async function redrawn(page, ms) {
  await browser.startTracing(page, { categories: ['disabled-by-default-viz.quads'] });
  await page.waitForTimeout(ms);
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const frames = trace.traceEvents
    .filter((e) => e.name === 'LayerTreeHostImpl:snapshot' && e.args.snapshot && e.args.snapshot.frame)
    .map((e) => e.args.snapshot.frame.render_passes)
    .filter((passes) => passes && passes.length);
  return frames.map((passes) => ({
    damage: passes[passes.length - 1].damage_rect,
    windowSized: passes.slice(0, -1).filter((p) => p.output_rect[2] >= 1130 && p.output_rect[3] >= 675).length,
  }));
}

// A software renderer repaints the pictures under every animated part on
// every frame of it: the ones the idle animations cross are bitmaps with
// their glow drawn in, no filter left to compute; the card's vector frame
// with its glow filter only shows under the pointer. The play shine sweeps in
// steps on the fires' frames, along its eased path.
test('the idle hero repaints no filtered pictures, and the play shine steps on the fires\' frames', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  try {
    const filtered = await page.evaluate(() => Array.from(document.querySelectorAll('.hero-servers-row *, #scene *'))
      .flatMap((el) => [null, '::before', '::after'].map((pseudo) => [el, pseudo, getComputedStyle(el, pseudo)]))
      .filter(([, , s]) => s.filter !== 'none' && s.visibility === 'visible' && s.display !== 'none' && s.content !== 'none')
      .map(([el, pseudo]) => (el.id || el.className) + (pseudo || '')));
    assert.deepEqual(filtered, []);
    const frame = () => page.$eval('#server-2', (card) => [getComputedStyle(card.querySelector('.server__animation')).visibility,
      getComputedStyle(card, '::before').opacity, getComputedStyle(card.querySelector('.server__animation')).filter]);
    assert.deepEqual((await frame()).slice(0, 2), ['hidden', '1']);
    // the page coming out from under the splash shows the bitmap frames at once
    const afterSplash = await page.evaluate(async () => {
      const app = document.getElementById('player-app');
      const card = document.getElementById('server-2');
      const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      app.style.visibility = 'hidden';
      await new Promise((resolve) => setTimeout(resolve, 400));
      await nextFrame();
      app.style.visibility = '';
      await nextFrame();
      return [getComputedStyle(card, '::before').visibility,
        card.getAnimations({ subtree: true }).filter((a) => a.transitionProperty).map((a) => a.transitionProperty)];
    });
    assert.deepEqual(afterSplash, ['visible', []]);
    await page.hover('#server-2');
    await page.waitForTimeout(400);
    const hovered = await frame();
    assert.deepEqual(hovered.slice(0, 2), ['visible', '0']);
    assert.match(hovered[2], /drop-shadow/);

    const samples = await page.evaluate(() => {
      const shine = document.querySelector('.btn-play').getAnimations({ subtree: true }).find((a) => a.animationName === 'play-shine');
      shine.pause();
      const at = (ms) => {
        shine.currentTime = ms;
        return new DOMMatrix(getComputedStyle(document.querySelector('.btn-play'), '::before').transform).m41;
      };
      const probe = document.createElement('div');
      document.body.appendChild(probe);
      const eased = probe.animate([{ offset: 0, transform: 'translateX(0)' }, { offset: 0.7, transform: 'translateX(0)', easing: 'ease-in-out' },
        { offset: 1, transform: 'translateX(475px)' }], { duration: 4500, fill: 'both' });
      eased.pause();
      const curve = (ms) => {
        eased.currentTime = ms;
        return new DOMMatrix(getComputedStyle(probe).transform).m41 / 475;
      };
      const width = parseFloat(getComputedStyle(document.querySelector('.btn-play'), '::before').width) * 4.75;
      const out = [];
      for (let j = 0; j < 4.5 * 128; j++) {
        const ms = ((j + 0.5) * 1000) / 128;
        const frame = Math.floor(j / 4);
        out.push([at(ms) / width, curve(ms), Math.abs(curve(((frame + 1) * 1000) / 32) - curve((frame * 1000) / 32))]);
      }
      probe.remove();
      shine.play();
      return out;
    });
    let changes = 0;
    samples.forEach(([drawn, curve, frameMove], j) => {
      assert.ok(Math.abs(drawn - curve) <= frameMove + 0.002, 'the shine at ' + ((j + 0.5) / 128).toFixed(3) + ' s is off its path by ' + Math.abs(drawn - curve).toFixed(4));
      if (j > 0 && drawn !== samples[j - 1][0]) {
        changes++;
        assert.equal(j % 4, 0, 'the shine moves at ' + (j / 128).toFixed(4) + ' s, between two fire frames');
      }
    });
    assert.ok(changes >= 30 && changes <= 45, 'the shine sweeps in ' + changes + ' steps');
    assert.deepEqual(page.kelvoErrors, []);
  } finally {
    await page.context().close();
  }
});

test('an animation frame redraws what changed, not the window or a blurred glass beside it', async () => {
  // A rounded clip around the animated layers once made every frame redraw
  // the whole window through a mask, and the progress box's frosted glass,
  // whose layer reached into the scene, widened each fire frame to the width
  // of the bottom bar with its blur computed again.
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  try {
    const box = await page.evaluate(() => {
      const r = document.querySelector('#scene .fire-stat').getBoundingClientRect();
      return [r.left, r.top, r.right, r.bottom];
    });
    const aroundGlow = ([x, y, w, h]) => x >= box[0] - 2 && y >= box[1] - 2 && x + w <= box[2] + 2 && y + h <= box[3] + 2;
    await animateAlone(page, '#scene .fire-stat::after', 0.7);
    // A trace starts with a frame of the whole window, and on a busy machine
    // the hold of every other animation can still be landing (a last step of
    // the small fires beside the glow came seconds late while another browser
    // shared the two cores): a look starts at the glow's first frame of its
    // own, and one that a late hold spoilt is taken again, up to three times.
    // A page that redraws too much spoils every look.
    // (each traced frame carries the whole layer tree: a short look suffices)
    const look = async () => {
      const traced = await redrawn(page, 800);
      const first = traced.findIndex((f) => f.windowSized === 0 && aroundGlow(f.damage));
      const frames = first < 0 ? [] : traced.slice(first);
      const spoilt = frames.find(({ damage, windowSized }) => damage[2] !== 0 && damage[3] !== 0
        && (windowSized !== 0 || !aroundGlow(damage)));
      return { frames, traced, spoilt };
    };
    let seen = await look();
    for (let again = 0; again < 2 && seen.spoilt; again++) seen = await look();
    assert.ok(seen.frames.length >= 5, 'the glow changes alone: ' + seen.frames.length + ' of ' + seen.traced.length + ' frames');
    if (seen.spoilt) {
      assert.equal(seen.spoilt.windowSized, 0, 'no surface of the whole window is drawn again');
      assert.fail('redrawn [' + seen.spoilt.damage + '] lies around the glow ' + JSON.stringify(box));
    }
    assert.deepEqual(page.kelvoErrors, []);
  } finally {
    await page.context().close();
  }
});

test('nobody sees the page: hidden, under the settings dialog, under a panel, every animation holds', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  // the page's own animations (a control's transition, such as the panel
  // sliding open, is the answer to a click and ends by itself)
  const playerStates = async () => new Set((await animations(page))
    .filter((a) => a.inPlayer && a.kind === 'CSSAnimation').map((a) => a.state));
  assert.deepEqual(await playerStates(), new Set(['running']));

  await hide(page, true);
  assert.deepEqual(new Set((await animations(page)).map((a) => a.state)), new Set(['paused']));
  await hide(page, false);
  assert.deepEqual(await playerStates(), new Set(['running']));

  await page.click('#settings-btn-launcher');
  await page.waitForSelector('dialog#settings[open]');
  assert.deepEqual(await playerStates(), new Set(['paused']));
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog#settings', { state: 'hidden' });
  await page.waitForFunction(() => !document.documentElement.classList.contains('kelvo-still'));
  assert.deepEqual(await playerStates(), new Set(['running']));

  await page.click('#news-btn-launcher');
  await page.waitForSelector('#news-details.is-open');
  assert.deepEqual(await playerStates(), new Set(['paused']));
  await page.click('#news-btn-launcher');
  await page.waitForFunction(() => !document.querySelector('.bottom-panel.is-open'));
  assert.deepEqual(await playerStates(), new Set(['running']));
  await page.context().close();
});

// The page's endless animations: how many, how many of them are paused on
// their first frame, how many run, and how far the farthest is into its
// cycle; the scene's phase and whether a runner is on stage.
const endless = (page) => page.evaluate(() => {
  const list = document.getAnimations().filter((a) => a.animationName && a.effect.getTiming().iterations === Infinity
    && a.effect.target.closest && a.effect.target.closest('#player-app'));
  return {
    count: list.length,
    first: list.filter((a) => a.playState === 'paused' && a.currentTime === 0).length,
    running: list.filter((a) => a.playState === 'running').length,
    farthest: Math.max(0, ...list.map((a) => a.currentTime)),
    phase: document.getElementById('scene').dataset.phase || 'never started',
    onStage: !!document.querySelector('#scene .is-running, #scene .is-playing'),
  };
});

const resting = (page) => page.waitForFunction(() => document.documentElement.classList.contains('kelvo-rest'));

// At rest every endless animation of the page stands on its first frame and
// the scene is off stage; what an operation shows still moves: the progress
// block follows its events and a notification appears.
// (with reduced motion the style sheets already drop the cards', the
// logo's and the button's endless animations; the fires remain)
async function assertRests(page, what, least = 15) {
  const seen = await endless(page);
  assert.ok(seen.count >= least, what + ': the page has its animations: ' + seen.count);
  assert.equal(seen.first, seen.count, what + ': every endless animation on its first frame ' + JSON.stringify(seen));
  assert.equal(seen.onStage, false, what + ': nobody on stage');
  assert.ok(['waiting', 'never started'].includes(seen.phase), what + ': the scene waits: ' + seen.phase);
  const ratio = 10 + Math.floor(Math.random() * 80);
  await page.evaluate((r) => window.__kelvoFake.emit('progress', { phase: 'downloading', message: 'Загрузка', file: 'system/l2.exe',
    done: r, total: 100, bytes: 0, totalBytes: 0, speed: 2048 }), ratio);
  await page.evaluate(() => window.__kelvoFake.emit('progress', { phase: 'error', message: 'Проверка сети', done: 0, total: 0 }));
  await page.waitForSelector('#toast.show');
  await page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '1');
  assert.equal(await page.textContent('#progress-percentage'), '0%');
  assert.equal(await page.textContent('#current-speed'), '0 КБ/с');
  await page.evaluate((r) => window.__kelvoFake.emit('progress', { phase: 'downloading', message: 'Загрузка', file: 'system/l2.exe',
    done: r, total: 100, bytes: 0, totalBytes: 0, speed: 2048 }), ratio);
  assert.equal(await page.textContent('#progress-percentage'), ratio + '%', what + ': the progress block follows');
  assert.equal(await page.textContent('#current-speed'), '2 КБ/с');
  assert.equal(await page.evaluate(() => document.getElementById('total-overall-progress').style.width), ratio + '%');
}

// Back: within the next frame every endless animation plays again, from its
// first frame.
async function assertPlaysAgain(page, back, what) {
  const seen = await page.evaluate((code) => new Promise((resolve) => {
    (0, eval)(code);
    requestAnimationFrame(() => {
      const list = document.getAnimations().filter((a) => a.animationName && a.effect.getTiming().iterations === Infinity
        && a.effect.target.closest('#player-app'));
      resolve({ count: list.length, running: list.filter((a) => a.playState === 'running').length,
        farthest: Math.max(0, ...list.map((a) => a.currentTime)), rest: document.documentElement.classList.contains('kelvo-rest') });
    });
  }), back);
  assert.equal(seen.rest, false, what);
  assert.equal(seen.running, seen.count, what + ': all play again ' + JSON.stringify(seen));
  // (from the first frame, not from where they stood before the rest)
  assert.ok(seen.farthest < 1000, what + ': played on from the first frame ' + JSON.stringify(seen));
}

test('nobody attends the page: unfocused for a while, the window or the page says so', async () => {
  const sources = [
    { what: 'the page loses its focus', lose: 'window.dispatchEvent(new Event("blur"))', back: 'window.dispatchEvent(new Event("focus"))' },
    { what: 'the window loses the focus', lose: 'window.__kelvoFake.emit("focus", { focused: false })',
      // once the window speaks, the page's own focus does not count
      ignored: 'window.dispatchEvent(new Event("focus"))', back: 'window.__kelvoFake.emit("focus", { focused: true })' },
  ];
  for (const { what, lose, ignored, back } of sources) {
    const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
    try {
      await page.waitForFunction(() => document.getElementById('splash').hidden);
      await page.waitForFunction(() => document.getAnimations().some((a) => a.currentTime > 2000));
      await figuresOnStage(page);
      await page.evaluate(() => KelvoScene.start());
      // not at once: a glance at another window does not stop the scene
      const atOnce = await page.evaluate((code) => {
        (0, eval)(code);
        return document.documentElement.classList.contains('kelvo-still');
      }, lose);
      assert.equal(atOnce, false, what + ': the page rests only after a while');
      await resting(page);
      await assertRests(page, what);
      if (ignored) {
        await page.evaluate((code) => (0, eval)(code), ignored);
        assert.equal((await endless(page)).running, 0, what + ': the page\'s own focus is not the window\'s');
      }
      await assertPlaysAgain(page, back, what);
      assert.deepEqual(page.kelvoErrors, []);
    } finally {
      await page.context().close();
    }
  }
});

test('while the game runs the page rests, whatever the focus, and plays again when it ends', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  try {
    await page.waitForFunction(() => document.getElementById('splash').hidden);
    await page.waitForFunction(() => document.getAnimations().some((a) => a.currentTime > 2000));
    const atOnce = await page.evaluate(() => {
      window.__kelvoFake.emit('game', { running: true });
      return document.documentElement.classList.contains('kelvo-rest');
    });
    assert.equal(atOnce, true, 'the page rests as soon as the game runs');
    await assertRests(page, 'game running');
    // the window's focus comes and goes: still the game runs
    await page.evaluate(() => window.__kelvoFake.emit('focus', { focused: true }));
    assert.equal((await endless(page)).running, 0, 'the focus alone does not wake the page while the game runs');
    await assertPlaysAgain(page, 'window.__kelvoFake.emit("game", { running: false })', 'game ended');
    assert.deepEqual(page.kelvoErrors, []);
  } finally {
    await page.context().close();
  }
});

test('reduced motion: the home page stays still, and moves once motion is welcome again', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  try {
    await page.waitForFunction(() => document.getElementById('splash').hidden);
    await page.waitForFunction(() => document.getAnimations().some((a) => a.currentTime > 2000));
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await resting(page);
    await assertRests(page, 'reduced motion', 4);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await page.waitForFunction(() => !document.documentElement.classList.contains('kelvo-rest'));
    const seen = await endless(page);
    assert.equal(seen.running, seen.count, 'all play again ' + JSON.stringify(seen));
    assert.deepEqual(page.kelvoErrors, []);
  } finally {
    await page.context().close();
  }
  // A page opened with reduced motion never moves.
  const still = await k.openPage(browser, server.base, { bridge: { state: k.playerState() }, reducedMotion: true });
  try {
    await still.waitForFunction(() => document.getElementById('splash').hidden);
    await still.waitForTimeout(1000);
    await assertRests(still, 'opened with reduced motion', 4);
    assert.deepEqual(still.kelvoErrors, []);
  } finally {
    await still.context().close();
  }
});

test('the administration screen does not animate while idle', async () => {
  const page = await k.openPage(browser, server.base, { query: '?preview=admin' });
  await page.waitForSelector('#admin-app:not([hidden])');
  await page.waitForTimeout(500);
  const running = (await animations(page)).filter((a) => a.state === 'running');
  assert.deepEqual(running.map((a) => a.label + ' ' + a.name), []);
  assert.equal(await page.locator('progress:indeterminate').count(), 0, 'no busy progress bar');
  await page.context().close();
});
