// Probe for the breakdown: with every style-sheet animation held, one page
// timer moves the card particles by inline transform and opacity RATE times a
// second, as their style-sheet animation would. Evaluated as a script body
// with RATE substituted; a rate of 0 stops it and clears the inline styles.
(function probe(rate) {
  if (window.kelvoProbeInline) window.kelvoProbeInline.stop();
  window.kelvoProbeInline = null;
  if (!rate) return;
  const dots = Array.from(document.querySelectorAll('.server__particles i'));
  const delays = [0, 1.1, 2.2, 0.6, 1.7, 2.7];
  let timer = 0;
  function tick() {
    const now = performance.now() / 1000;
    dots.forEach((el, i) => {
      const p = (((now - delays[i % 6]) % 3.2) + 3.2) % 3.2 / 3.2;
      const o = p < 0.15 ? (p / 0.15) * 0.9 : 0.9 * (1 - (p - 0.15) / 0.85);
      el.style.transform = 'translateY(' + (-70 * p).toFixed(2) + 'px)';
      el.style.opacity = o.toFixed(3);
    });
    timer = setTimeout(tick, 1000 / rate);
  }
  tick();
  window.kelvoProbeInline = {
    stop() {
      clearTimeout(timer);
      dots.forEach((el) => { el.style.transform = ''; el.style.opacity = ''; });
    },
  };
})(RATE);
