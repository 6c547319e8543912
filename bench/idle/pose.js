// Puts the started player page into one fixed moment of its animations, the
// same in every engine and every version of the style sheets, so that hero
// screenshots can be compared side by side: both runners and the figure on
// stage, every animation paused at T ms (the speech bubbles fully shown).
// Evaluated as a script body; returns nothing.
(function pose(T) {
  if (typeof KelvoScene !== 'undefined') KelvoScene.stop();
  const place = (id, x) => {
    const el = document.getElementById(id);
    el.style.transition = 'none';
    el.style.transform = 'translateX(' + x + 'px)';
    return el;
  };
  place('human-run_r', 90).classList.add('is-running');
  place('human-run_l', 300).classList.add('is-running');
  document.getElementById('dark-elf-female').classList.add('is-playing');
  void document.body.offsetWidth;
  document.getAnimations().forEach((a) => {
    const name = a.animationName || '';
    a.pause();
    a.currentTime = name.indexOf('bubble') >= 0 ? 3000 : T;
  });
})(1234);
