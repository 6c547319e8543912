// Probe for the breakdown: every running animation of the page is taken over
// by one page timer that sets its time RATE times a second (the animations
// themselves stay as the style sheets define them). Evaluated as a script
// body with RATE substituted; a rate of 0 hands the animations back.
(function probe(rate) {
  if (window.kelvoProbeClock) window.kelvoProbeClock.stop();
  window.kelvoProbeClock = null;
  if (!rate) return;
  const origin = new WeakMap();
  const taken = new Set();
  let timer = 0;
  function tick() {
    const now = performance.now();
    for (const a of document.getAnimations()) {
      if (!origin.has(a)) {
        if (a.playState !== 'running') continue;
        origin.set(a, now - (a.currentTime || 0));
        a.pause();
        taken.add(a);
      }
      a.currentTime = now - origin.get(a);
    }
    timer = setTimeout(tick, 1000 / rate);
  }
  tick();
  window.kelvoProbeClock = {
    stop() {
      clearTimeout(timer);
      taken.forEach((a) => a.play());
    },
  };
})(RATE);
