/* Hero scene: every 35 s a runner crosses to the right, the standing figure
 * plays her 5 s animation, a second runner crosses back. Movement is one CSS
 * transition per runner; all pending steps live in one set so a reset cancels
 * them together. The scene rests while nobody can see it (KelvoStillness).
 */

/* Which of the page's moving parts anybody can see or attends to, the one
 * place that decides whether the page moves.
 *
 * Held where they are: while the window is hidden or the page is covered
 * (the settings dialog, an open bottom panel), the class `kelvo-still` on the
 * root pauses every animation of the page (launcher.css). A part of the hero
 * outside the view gets `kelvo-offscreen` and holds too.
 *
 * At rest: while nobody attends the page, the endless animations stop on
 * their first frame (a clean still, not a frozen half-faded moment) and the
 * root carries `kelvo-rest` as well as `kelvo-still`. Nobody attends it when
 * the window has been without keyboard focus for UNFOCUSED_MS, while the game
 * the launcher started runs, and always when the desktop asks for reduced
 * motion. Focus comes from the window itself when it tells ("focus" events of
 * the bridge, {focused}), otherwise from the page's own focus and blur; the
 * game from the application's "game" events ({running}). Coming back, the
 * animations play on from that first frame, so nothing jumps.
 *
 * Only the page's own ambient motion holds: what an operation shows (the
 * progress block, notifications) and the splash never do. Listeners hear
 * every change of `still`.
 */
const KelvoStillness = (() => {
  'use strict';

  const UNFOCUSED_MS = 10000;

  const listeners = new Set();
  let still = null;
  let resting = false;
  let focused = true;
  let windowTells = false; // the window reports its focus: the page's own events no longer count
  let unfocusedLong = false;
  let unfocusedTimer = 0;
  let gameRunning = false;
  let reducedQuery = null;

  function dialogCovers() {
    const dialog = document.getElementById('settings');
    return !!(dialog && dialog.open && !dialog.classList.contains('modal-closing'));
  }

  function panelCovers() {
    return !!document.querySelector('.bottom-panel.is-open');
  }

  const reducedMotion = () => !!(reducedQuery && reducedQuery.matches);

  // Every endless animation of the page back on its first frame (held by the
  // class, which is already on the root).
  function toFirstFrame() {
    document.getAnimations().forEach((a) => {
      const target = a.effect && a.effect.target;
      if (!a.animationName || !target || !target.closest || !target.closest('#player-app, #admin-app')) return;
      if (a.effect.getTiming().iterations !== Infinity) return;
      a.currentTime = 0;
    });
  }

  function update() {
    const rest = reducedMotion() || gameRunning || unfocusedLong;
    const now = rest || document.hidden || dialogCovers() || panelCovers();
    const root = document.documentElement;
    if (rest !== resting) {
      resting = rest;
      root.classList.toggle('kelvo-rest', rest);
    }
    const changed = now !== still;
    if (changed) {
      still = now;
      root.classList.toggle('kelvo-still', now);
    }
    if (rest) toFirstFrame();
    if (changed) listeners.forEach((fn) => fn(now));
  }

  function setFocused(value) {
    focused = value;
    clearTimeout(unfocusedTimer);
    if (focused) {
      unfocusedLong = false;
    } else if (!unfocusedLong) {
      unfocusedTimer = setTimeout(() => {
        unfocusedLong = true;
        update();
      }, UNFOCUSED_MS);
    }
    update();
  }

  function watch() {
    document.addEventListener('visibilitychange', update);
    window.addEventListener('focus', (e) => {
      if (e.target === window && !windowTells) setFocused(true);
    });
    window.addEventListener('blur', (e) => {
      if (e.target === window && !windowTells) setFocused(false);
    });
    const kelvo = window.kelvo;
    if (kelvo && typeof kelvo.EventsOn === 'function') {
      kelvo.EventsOn('focus', (data) => {
        windowTells = true;
        setFocused(!!(data && data.focused));
      });
      kelvo.EventsOn('game', (data) => {
        gameRunning = !!(data && data.running);
        update();
      });
    }
    if (window.matchMedia) {
      reducedQuery = window.matchMedia('(prefers-reduced-motion: reduce)');
      if (reducedQuery.addEventListener) reducedQuery.addEventListener('change', update);
    }
    if (window.MutationObserver) {
      const observer = new MutationObserver(update);
      const dialog = document.getElementById('settings');
      if (dialog) observer.observe(dialog, { attributes: true, attributeFilter: ['open', 'class'] });
      document.querySelectorAll('.bottom-panel').forEach((panel) => {
        observer.observe(panel, { attributes: true, attributeFilter: ['class'] });
      });
    }
    if (window.IntersectionObserver) {
      const view = new IntersectionObserver((entries) => {
        entries.forEach((e) => e.target.classList.toggle('kelvo-offscreen', !e.isIntersecting));
      });
      document.querySelectorAll('.hero-servers-row, #scene, #launch-buttons-container').forEach((el) => view.observe(el));
    }
    if (!document.hasFocus()) setFocused(false);
    else update();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
  else watch();

  return {
    get still() {
      return !!still;
    },
    // nobody attends the page: the endless animations stand on their first frame
    get resting() {
      return resting;
    },
    update,
    onChange(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
})();

/* The page's endless animations keep to one clock, the small fires' frames
 * (1/32 s): the stepped ones (fires, slow pulses, embers) are written in
 * steps on it, and each one's start is rounded onto it when it starts and
 * again when the page moves after holding still. A software renderer then
 * draws the fires and the pulses beside them in one frame instead of one
 * frame each; the embers along the cards step halfway between two fire
 * frames, since one frame spanning both would cover the whole hero.
 */
const KelvoMotionGrid = (() => {
  'use strict';

  const TICK = 1000 / 32;

  function align(root) {
    const list = root && root.getAnimations ? root.getAnimations({ subtree: true }) : document.getAnimations();
    list.forEach((a) => {
      if (a.playState !== 'running' || a.startTime === null || !a.animationName) return;
      if (a.effect.getTiming().iterations !== Infinity) return;
      const start = Math.round(a.startTime / TICK) * TICK;
      if (Math.abs(start - a.startTime) > 0.01) a.startTime = start;
    });
  }

  function watch() {
    document.addEventListener('animationstart', (e) => align(e.target));
    // a page that held still (splash, dialog, hidden window) starts again
    // wherever the moment falls; a slow look puts it back on the grid
    setInterval(() => {
      if (!document.hidden && !KelvoStillness.still) align();
    }, 2000);
    // coming back from rest, the animations start again together at once
    KelvoStillness.onChange((still) => {
      if (!still) requestAnimationFrame(() => align());
    });
    align();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
  else watch();

  return { TICK, align };
})();

const KelvoScene = (() => {
  'use strict';

  const FIRST_DELAY = 5000;
  const CYCLE = 35000;
  const CROSSING = 5000;
  const RUNNER_WIDTH = 85;

  const timers = new Set();
  let started = false;
  let scene = null;

  // Each figure draws its sprite strip inside a clip box of its own (the
  // strip steps by transform, see splash.css); the figure's speech bubble
  // stays outside that clip.
  function addSpriteBoxes() {
    ['human-run_r', 'human-run_l', 'dark-elf-female'].forEach((id) => {
      const figure = document.getElementById(id);
      if (!figure || figure.querySelector(':scope > .scene-sprite')) return;
      const box = document.createElement('span');
      box.className = 'scene-sprite';
      box.setAttribute('aria-hidden', 'true');
      figure.prepend(box);
    });
  }

  function later(fn, ms) {
    const id = setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
  }

  function cancelAll() {
    for (const id of timers) clearTimeout(id);
    timers.clear();
  }

  const part = (id) => (scene ? scene.querySelector('#' + id) : null);
  const sceneWidth = () => (scene && scene.clientWidth) || 523;
  const leftEdge = () => -RUNNER_WIDTH;
  const rightEdge = () => sceneWidth();

  function setPhase(phase) {
    if (scene) scene.dataset.phase = phase;
  }

  // Puts a runner at an edge, hidden, with no transition running.
  function park(runner, x) {
    if (!runner) return;
    runner.classList.remove('is-running');
    runner.style.transition = 'none';
    runner.style.transform = 'translateX(' + x + 'px)';
    void runner.offsetWidth; // commit the jump before any later transition
    runner.style.transition = '';
  }

  function run(runner, from, to) {
    if (!runner) return;
    park(runner, from);
    runner.classList.add('is-running');
    void runner.offsetWidth;
    runner.style.transition = 'transform ' + CROSSING + 'ms linear';
    runner.style.transform = 'translateX(' + to + 'px)';
  }

  function restartClass(node, name) {
    if (!node) return;
    node.classList.remove(name);
    void node.offsetWidth; // restart the animation from its first frame
    node.classList.add(name);
  }

  function reset() {
    cancelAll();
    park(part('human-run_r'), leftEdge());
    park(part('human-run_l'), rightEdge());
    const figure = part('dark-elf-female');
    if (figure) figure.classList.remove('is-playing');
    setPhase('waiting');
  }

  function cycle() {
    later(cycle, CYCLE);
    if (KelvoStillness.still) return;
    const right = part('human-run_r');
    const left = part('human-run_l');
    setPhase('right');
    run(right, leftEdge(), rightEdge());
    later(() => {
      setPhase('elf');
      restartClass(part('dark-elf-female'), 'is-playing');
    }, CROSSING);
    later(() => {
      park(right, leftEdge());
      setPhase('left');
      run(left, rightEdge(), leftEdge());
    }, 2 * CROSSING);
    later(() => {
      park(left, rightEdge());
      setPhase('waiting');
    }, 3 * CROSSING);
  }

  // Nobody sees the scene: it resets; seen again, the next cycle starts 5 s later.
  function onStillness(still) {
    if (!started) return;
    reset();
    if (!still) later(cycle, FIRST_DELAY);
  }

  function start() {
    if (started) return;
    scene = document.getElementById('scene');
    if (!scene) return;
    if (window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches) return;
    started = true;
    reset();
    later(cycle, FIRST_DELAY);
  }

  function stop() {
    if (!started) return;
    reset();
    started = false;
  }

  KelvoStillness.onChange(onStillness);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', addSpriteBoxes);
  else addSpriteBoxes();
  window.addEventListener('pagehide', stop);

  return { start, stop };
})();
