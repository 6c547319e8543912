/* Hero scene: every 35 s a runner crosses to the right, the standing figure
 * plays her 5 s animation, a second runner crosses back. Movement is one CSS
 * transition per runner; all pending steps live in one set so a reset cancels
 * them together. The scene rests while the page is hidden.
 */
const KelvoScene = (() => {
  'use strict';

  const FIRST_DELAY = 5000;
  const CYCLE = 35000;
  const CROSSING = 5000;
  const RUNNER_WIDTH = 85;

  const timers = new Set();
  let started = false;
  let scene = null;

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
    if (document.hidden) return;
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

  function onVisibility() {
    if (!started) return;
    reset();
    if (!document.hidden) later(cycle, FIRST_DELAY);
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

  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('pagehide', stop);

  return { start, stop };
})();
