'use strict';
// Start-up helpers: the resource gate and a plain splash used when the
// animated splash controller is not part of this build.

function kelvoDelay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function kelvoWithin(promise, ms) {
  let timer = 0;
  return Promise.race([
    promise.then(() => true, () => false),
    new Promise((resolve) => { timer = setTimeout(() => resolve(false), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function kelvoStyleUrls(value) {
  const urls = [];
  if (!value || value === 'none') return urls;
  const re = /url\(\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|([^)\s]*))\s*\)/g;
  let m;
  while ((m = re.exec(value))) {
    const raw = m[1] !== undefined ? m[1] : m[2] !== undefined ? m[2] : m[3];
    if (raw) urls.push(raw.replace(/\\(.)/g, '$1'));
  }
  return urls;
}

// Waits until the images and fonts the region really uses are decoded.
// Never fails; the report lists what loaded and what did not.
async function prepareInterfaceResources(root) {
  const report = { started: performance.now(), finished: 0, loaded: [], failed: [] };
  window.KelvoStartupResources = report;
  const addresses = new Set();
  const add = (value) => {
    if (!value || value.startsWith('data:')) return;
    try {
      addresses.add(new URL(value, document.baseURI).href);
    } catch (e) {
      // unparseable references are not resources
    }
  };
  if (root) {
    root.querySelectorAll('img[src]').forEach((img) => add(img.currentSrc || img.getAttribute('src')));
    const props = ['background-image', 'mask-image', '-webkit-mask-image', 'border-image-source', 'content'];
    const elements = [root, ...root.querySelectorAll('*')];
    elements.forEach((el) => {
      [null, '::before', '::after'].forEach((pseudo) => {
        const style = getComputedStyle(el, pseudo);
        props.forEach((prop) => kelvoStyleUrls(style.getPropertyValue(prop)).forEach(add));
      });
    });
  }

  await Promise.all(Array.from(addresses).map((address) => {
    const img = new Image();
    const own = new URL(address).origin === location.origin;
    img.src = address;
    const decoded = img.decode ? img.decode() : new Promise((ok, fail) => { img.onload = ok; img.onerror = fail; });
    return kelvoWithin(decoded, own ? 8000 : 3000).then((ok) => {
      if (ok) {
        report.loaded.push(address);
      } else {
        report.failed.push(address);
        img.src = '';
      }
    });
  }));

  if (document.fonts && document.fonts.ready) {
    const fontsOk = await kelvoWithin(document.fonts.ready, 8000);
    if (!fontsOk) report.failed.push('fonts');
  }

  if (root) {
    await Promise.all(Array.from(root.querySelectorAll('img')).map((img) =>
      img.decode ? kelvoWithin(img.decode(), 1000) : Promise.resolve()));
  }

  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  report.finished = performance.now();
  return report;
}

// A still splash with the same start-up contract as the animated one: it
// shows until the preparation has finished, then fades out.
const KelvoPlainSplash = {
  stopped: false,
  finishPending: null,

  el() {
    return document.getElementById('splash');
  },

  hide() {
    const splash = this.el();
    if (!splash) return;
    splash.hidden = true;
    splash.classList.remove('out');
  },

  stop() {
    this.stopped = true;
    this.hide();
    if (this.finishPending) this.finishPending();
  },

  play(options) {
    const opts = options || {};
    const splash = this.el();
    if (opts.skip || !splash) {
      this.stop();
      return Promise.resolve();
    }
    this.stopped = false;
    splash.hidden = false;
    splash.classList.remove('out');
    splash.querySelectorAll('img').forEach((img) => {
      img.addEventListener('error', () => { img.style.visibility = 'hidden'; }, { once: true });
      if (img.complete && img.naturalWidth === 0) img.style.visibility = 'hidden';
    });
    splash.querySelectorAll('canvas').forEach((c) => { c.hidden = true; });
    splash.dataset.renderer = 'fallback';
    const started = performance.now();
    const still = kelvoReducedMotion();

    return new Promise((resolve, reject) => {
      this.finishPending = resolve;
      Promise.resolve(opts.ready).then(async () => {
        if (this.stopped) return resolve();
        if (opts.freeze !== undefined && opts.freeze !== null) return resolve();
        const rest = 800 - (performance.now() - started);
        if (rest > 0) await kelvoDelay(rest);
        if (this.stopped) return resolve();
        splash.classList.add('out');
        await kelvoDelay(still ? 150 : 400);
        this.hide();
        resolve();
      }, (err) => {
        this.stopped = true;
        reject(err);
      });
    });
  },
};
