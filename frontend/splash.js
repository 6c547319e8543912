/* Start-up splash: the ice logo on the planet plate with the cold light
 * effect, shown while the page prepares itself, and at least 2.5 s.
 *
 * KelvoSplash.play({ ready, skip, freeze }) resolves when the splash has gone
 * (or, with freeze, once the frozen frame is drawn) and rejects with the
 * failure of `ready`. Times in the timing record are performance.now() values.
 */
const KelvoSplash = (() => {
  'use strict';

  const WIDTH = 1280;
  const HEIGHT = 720;
  const ANCHOR = 0.62;
  const DURATION = 3500;          // nominal length, for exported previews only
  const MIN_VISIBLE = 2500;
  const FADE = 600;
  const FADE_REDUCED = 150;
  const FRAME_INTERVAL = 32;
  const REDUCED_STILL = 3800;
  const APPEAR = 0.45;            // seconds until the still layers are fully shown
  // Logo: 1798 x 875 source drawn 37.1875 % of the stage wide, its point 62 %
  // down from its top at 49.444444 % of the stage height.
  const LOGO_W = WIDTH * 0.371875;
  const LOGO_H = (LOGO_W * 875) / 1798;
  const LOGO_X = (WIDTH - LOGO_W) / 2;
  const LOGO_Y = HEIGHT * 0.49444444 - ANCHOR * LOGO_H;
  const CAPTION_Y = HEIGHT * 0.834;

  const timing = { start: null, ready: null, reveal: null, finish: null };
  let preparing = null;
  let effect = null;
  let stopped = false;
  let revealing = false;
  let frameRequest = 0;
  let pending = null;           // { resolve } of the play in progress
  // The light's WebGL set-up waits until the still splash has been on screen.
  let stillsShown = Promise.resolve();
  let showStills = null;
  let stillsDecoded = false;

  const now = () => performance.now();
  const smoothstep = (a, b, t) => {
    const x = Math.min(1, Math.max(0, (t - a) / (b - a)));
    return x * x * (3 - 2 * x);
  };
  const reducedMotion = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

  function parts() {
    const root = document.getElementById('splash');
    if (!root) return null;
    return {
      root,
      art: root.querySelector('.splash-art'),
      plate: root.querySelector('.splash-eclipse'),
      back: document.getElementById('splash-back'),
      logo: root.querySelector('.splash-kelvo'),
      front: document.getElementById('splash-front'),
      caption: root.querySelector('.splash-caption'),
    };
  }

  function hideCanvases(el) {
    if (el.back) el.back.hidden = true;
    if (el.front) el.front.hidden = true;
  }

  function dropEffect() {
    if (!effect) return;
    const fx = effect;
    effect = null;
    try {
      fx.close();
    } catch (err) {
      // already gone
    }
  }

  function motionFailed(err) {
    const el = parts();
    if (el) {
      el.root.dataset.motionError = (err && err.message) || String(err);
      hideCanvases(el);
    }
    dropEffect();
  }

  function prepare() {
    if (preparing) return preparing;
    preparing = (async () => {
      const el = parts();
      if (!el) return;
      await Promise.all([el.plate, el.logo].map((img) => (img && img.decode ? img.decode().catch(() => {}) : null)));
      stillsDecoded = true;
      try {
        if (typeof KelvoSplashMotion === 'undefined') throw Object.assign(new Error('Motion unavailable'), { reason: 'Motion unavailable' });
        if (!el.back || !el.front || !el.plate) throw Object.assign(new Error('WebGL unavailable'), { reason: 'WebGL unavailable' });
        const fx = await KelvoSplashMotion.create(el.back, el.front, el.plate, {
          onError: (err) => {
            if (effect === fx) motionFailed(err);
          },
          onFrame: (index) => {
            el.root.dataset.motionFrame = String(index);
          },
          beforeDrawing: () => stillsShown.then(() => {
            if (stopped) throw Object.assign(new Error('Splash over'), { over: true });
          }),
        });
        el.root.dataset.renderer = 'reference-motion';
        el.root.dataset.frames = String(fx.frames);
        el.root.dataset.frameSource = fx.source;
        el.root.dataset.motionFrame = String(fx.frame);
        if (stopped) fx.close();
        else effect = fx;
      } catch (err) {
        hideCanvases(el);
        if (err && err.over) return;
        el.root.dataset.renderer = 'fallback';
        el.root.dataset.rendererReason = (err && err.reason) || (err && err.message) || String(err);
        if (err && err.message && err.message !== el.root.dataset.rendererReason) el.root.dataset.rendererDetail = err.message;
        hideCanvases(el);
      }
    })();
    return preparing;
  }

  function phaseAt(t) {
    if (revealing) return 'revealing';
    if (t < 0.2) return 'appear';
    if (t < 1.1) return 'spark';
    if (t < 2) return 'wrap';
    if (t < 3) return 'smoke';
    return 'ambient';
  }

  // Draws the splash as it looks t seconds after play began.
  function render(t) {
    const el = parts();
    if (!el) return;
    const appear = smoothstep(0, APPEAR, t);
    if (effect) {
      try {
        effect.render(t, 1);
      } catch (err) {
        motionFailed(err);
      }
    }
    if (el.plate) {
      el.plate.style.opacity = String(effect ? 0 : appear);
      el.plate.style.filter = 'brightness(' + (1 + 0.06 * Math.sin(1.4 * t)).toFixed(4) + ')';
    }
    if (el.logo) el.logo.style.opacity = String(appear);
    if (el.caption) el.caption.style.opacity = String(smoothstep(0.1, 0.45, t));
    el.root.dataset.phase = phaseAt(t);
  }

  function renderAt(ms) {
    render(Math.max(0, Number(ms) || 0) / 1000);
  }

  function isHidden(el) {
    if (el.root.hidden || !el.root.isConnected) return true;
    return getComputedStyle(el.root).display === 'none';
  }

  function openStillsGate() {
    if (!showStills) return;
    showStills();
    showStills = null;
  }

  function finish() {
    openStillsGate();
    timing.finish = now();
    const p = pending;
    pending = null;
    if (p) p.resolve();
  }

  function stop() {
    stopped = true;
    openStillsGate();
    if (frameRequest) cancelAnimationFrame(frameRequest);
    frameRequest = 0;
    dropEffect();
    if (pending) finish();
  }

  async function play(options) {
    const opts = options || {};
    const el = parts();
    if (!el) return;
    if (pending) finish();
    if (opts.skip) {
      stop();
      el.root.hidden = true;
      timing.start = timing.finish = now();
      return;
    }
    stopped = false;
    revealing = false;
    el.root.hidden = false;
    el.root.classList.remove('out');
    timing.start = now();
    timing.ready = timing.reveal = timing.finish = null;

    let prepared = false;
    let failure = null;
    Promise.resolve(opts.ready).then(
      () => {
        prepared = true;
        timing.ready = now();
      },
      (err) => {
        failure = { err };
      },
    );

    if (opts.freeze !== undefined && opts.freeze !== null) {
      // A frozen frame is a picture of the whole splash, light included.
      await prepare();
      if (!stopped) renderAt(opts.freeze);
      timing.finish = now();
      return;
    }

    const reduced = reducedMotion();
    const fade = reduced ? FADE_REDUCED : FADE;
    el.root.style.setProperty('--splash-fade', fade + 'ms');

    // The plate, the logo and the caption show from the first frame. The
    // light needs its frames decoded and its programs built first, which
    // takes seconds where WebGL runs in software; it joins when it is ready
    // and never holds the splash back.
    if (!preparing) stillsShown = new Promise((resolve) => { showStills = resolve; });
    if (reduced) renderAt(REDUCED_STILL);
    else render(0);
    const motion = prepare();

    return new Promise((resolve, reject) => {
      const own = { resolve };
      pending = own;
      if (reduced) {
        motion.then(() => {
          if (pending === own && effect) renderAt(REDUCED_STILL);
        });
      }
      let last = now();
      let stillDrawn = false;
      const onFrame = () => {
        frameRequest = 0;
        if (!pending) return;
        if (stopped || isHidden(el)) {
          stop();
          return;
        }
        if (failure) {
          pending = null;
          stop();
          timing.finish = now();
          reject(failure.err);
          return;
        }
        const t = now();
        if (!reduced && t - last >= FRAME_INTERVAL) {
          last = t;
          render((t - timing.start) / 1000);
        }
        // The frame after the one that completed the still layers has them on
        // screen; only then may the light's set-up take the thread.
        if (showStills) {
          if (stillDrawn) openStillsGate();
          else stillDrawn = stillsDecoded && (reduced || last - timing.start >= APPEAR * 1000);
        }
        if (!revealing && prepared && t - timing.start >= MIN_VISIBLE) {
          revealing = true;
          timing.reveal = t;
          el.root.dataset.phase = 'revealing';
          el.root.classList.add('out');
        }
        if (revealing && t - timing.reveal >= fade) {
          el.root.hidden = true;
          // the splash is over: a light still on its way is never set up
          stopped = true;
          dropEffect();
          finish();
          return;
        }
        frameRequest = requestAnimationFrame(onFrame);
      };
      frameRequest = requestAnimationFrame(onFrame);
    });
  }

  // ---------- export ----------

  function drawStage(ctx, el) {
    // Background of the stage area, then the layers bottom to top.
    const bg = ctx.createRadialGradient(WIDTH / 2, HEIGHT * 0.48, 0, WIDTH / 2, HEIGHT * 0.48, WIDTH * 0.75);
    bg.addColorStop(0, '#0c2344');
    bg.addColorStop(0.55, '#050d1c');
    bg.addColorStop(1, '#01040a');
    ctx.fillStyle = bg;
    ctx.fillRect(0, 0, WIDTH, HEIGHT);
    drawLayers(ctx, el);
  }

  function opacityOf(node) {
    if (!node || node.hidden) return 0;
    const v = parseFloat(getComputedStyle(node).opacity);
    return Number.isFinite(v) ? v : 1;
  }

  function drawLayers(ctx, el) {
    const plateAlpha = opacityOf(el.plate);
    if (plateAlpha > 0 && el.plate.complete && el.plate.naturalWidth) {
      // The plate through its soft ellipse, added like the page's screen blend.
      const layer = document.createElement('canvas');
      layer.width = WIDTH;
      layer.height = HEIGHT;
      const lc = layer.getContext('2d');
      lc.drawImage(el.plate, 0, 0, WIDTH, HEIGHT);
      lc.globalCompositeOperation = 'destination-in';
      lc.setTransform(1, 0, 0, HEIGHT / WIDTH, 0, 0);
      const r = Math.hypot(WIDTH / 2, WIDTH / 2);
      const mask = lc.createRadialGradient(WIDTH / 2, 356 * (WIDTH / HEIGHT), 0, WIDTH / 2, 356 * (WIDTH / HEIGHT), r);
      mask.addColorStop(0, '#000');
      mask.addColorStop(0.3, '#000');
      mask.addColorStop(0.72, 'rgba(0,0,0,0)');
      lc.fillStyle = mask;
      lc.fillRect(0, 0, WIDTH, WIDTH);
      ctx.save();
      ctx.globalAlpha = plateAlpha;
      ctx.globalCompositeOperation = 'screen';
      ctx.drawImage(layer, 0, 0);
      ctx.restore();
    }
    if (el.back && !el.back.hidden) {
      ctx.save();
      ctx.globalCompositeOperation = 'screen';
      ctx.drawImage(el.back, 0, 0, WIDTH, HEIGHT);
      ctx.restore();
    }
    const logoAlpha = opacityOf(el.logo);
    if (logoAlpha > 0 && el.logo.complete && el.logo.naturalWidth) {
      ctx.save();
      ctx.globalAlpha = logoAlpha;
      if ('filter' in ctx) ctx.filter = 'brightness(0.86) drop-shadow(0 6px 14px rgba(0, 0, 0, 0.55))';
      ctx.drawImage(el.logo, LOGO_X, LOGO_Y, LOGO_W, LOGO_H);
      ctx.restore();
    }
    if (el.front && !el.front.hidden) ctx.drawImage(el.front, 0, 0, WIDTH, HEIGHT);
    const captionAlpha = opacityOf(el.caption);
    if (captionAlpha > 0 && el.caption.textContent) {
      const cssWidth = (el.art && el.art.getBoundingClientRect().width) || WIDTH;
      const scale = WIDTH / cssWidth;
      ctx.save();
      ctx.globalAlpha = captionAlpha;
      ctx.fillStyle = getComputedStyle(el.caption).color || '#a9bbd0';
      ctx.font = (11 * scale).toFixed(2) + 'px serif';
      if ('letterSpacing' in ctx) ctx.letterSpacing = (11 * scale * 0.32).toFixed(2) + 'px';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(el.caption.textContent.trim(), WIDTH / 2, CAPTION_Y);
      ctx.restore();
    }
  }

  // The current splash drawn into a stage-sized 2D canvas.
  function composite(canvas) {
    const el = parts();
    const out = canvas || document.createElement('canvas');
    out.width = WIDTH;
    out.height = HEIGHT;
    const ctx = out.getContext('2d');
    if (el) drawStage(ctx, el);
    return out;
  }

  // The current splash as the window shows it, into a canvas of the window's size.
  function compositeWindow(canvas, width, height) {
    const el = parts();
    const w = Math.round(width || window.innerWidth);
    const h = Math.round(height || window.innerHeight);
    const out = canvas || document.createElement('canvas');
    out.width = w;
    out.height = h;
    const ctx = out.getContext('2d');
    const bg = ctx.createRadialGradient(w / 2, h * 0.48, 0, w / 2, h * 0.48, Math.hypot(w, h) / 2);
    bg.addColorStop(0, '#0c2344');
    bg.addColorStop(0.55, '#050d1c');
    bg.addColorStop(1, '#01040a');
    ctx.fillStyle = bg;
    ctx.fillRect(0, 0, w, h);
    if (!el) return out;
    const stageW = Math.min(w * 0.66666667, 800, h * 1.35);
    const stageH = (stageW * 9) / 16;
    ctx.save();
    ctx.translate((w - stageW) / 2, h * 0.48 - stageH / 2);
    ctx.scale(stageW / WIDTH, stageH / HEIGHT);
    drawLayers(ctx, el);
    ctx.restore();
    return out;
  }

  window.addEventListener('pagehide', stop);

  return {
    play,
    stop,
    prepare,
    renderAt,
    composite,
    compositeWindow,
    get timing() {
      return { ...timing };
    },
    duration: DURATION,
    width: WIDTH,
    height: HEIGHT,
    anchor: ANCHOR,
  };
})();
