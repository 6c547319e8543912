'use strict';
// The news panel: renders the release configuration's news (or the built-in
// post) into a circular carousel with dots, arrows, swipe and autoplay.

const KELVO_NEWS_GAP = 12;
const KELVO_NEWS_AUTOPLAY_MS = 7000;
const KELVO_NEWS_QUEUE_LIMIT = 20;

function kelvoReducedMotion() {
  return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
}

const KelvoNews = {
  panel: null,
  count: 0,
  visible: 1,
  index: 0,
  pending: 0,
  moving: false,
  target: 0,
  hover: false,
  settleTimer: 0,
  autoplayTimer: 0,
  swallowClick: false,
  width: 0,
  cleanup: [],

  state() {
    return { index: this.index, pending: this.pending, moving: this.moving, visible: this.visible, count: this.count };
  },

  els() {
    const panel = document.getElementById('news-details');
    return {
      panel,
      box: panel.querySelector('.news__box'),
      viewport: panel.querySelector('.news__viewport'),
      track: panel.querySelector('.news__track'),
      dots: panel.querySelector('.news__dots'),
      prev: panel.querySelector('.sarrow_prev'),
      next: panel.querySelector('.sarrow_next'),
    };
  },

  start(count) {
    this.destroy();
    const e = this.els();
    this.panel = e.panel;
    this.count = count;
    this.visible = Math.min(3, Math.max(1, count));
    this.index = 0;
    this.pending = 0;
    this.moving = false;
    e.box.style.width = count ? (this.visible / 3) * 100 + '%' : '100%';
    e.track.style.setProperty('--news-visible', String(this.visible));

    const slides = Array.from(e.track.children);
    if (count) {
      const v = this.visible;
      const before = slides.slice(count - v).map((s) => this.clone(s));
      const after = slides.slice(0, v).map((s) => this.clone(s));
      e.track.prepend(...before);
      e.track.append(...after);
    }

    e.dots.replaceChildren();
    for (let i = 0; i < count; i++) {
      const dot = document.createElement('button');
      dot.type = 'button';
      dot.className = 'dot';
      dot.setAttribute('aria-label', 'Новость ' + (i + 1));
      dot.addEventListener('click', () => this.goTo(i));
      e.dots.appendChild(dot);
    }

    [[e.prev, -1], [e.next, 1]].forEach(([arrow, d]) => {
      arrow.setAttribute('role', 'button');
      arrow.tabIndex = count ? 0 : -1;
      arrow.setAttribute('aria-disabled', String(!count));
      const click = () => this.step(d);
      const key = (ev) => {
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          this.step(d);
        }
      };
      arrow.addEventListener('click', click);
      arrow.addEventListener('keydown', key);
      this.cleanup.push(() => {
        arrow.removeEventListener('click', click);
        arrow.removeEventListener('keydown', key);
      });
    });

    this.bindViewport(e.viewport, e.track);
    this.width = e.viewport.clientWidth;
    this.position(this.visible + this.index, false);
    this.mark();
    this.armAutoplay();
  },

  clone(slide) {
    const copy = slide.cloneNode(true);
    copy.classList.add('news__clone');
    copy.setAttribute('aria-hidden', 'true');
    return copy;
  },

  bindViewport(viewport, track) {
    let press = null;
    const on = (el, type, fn, opts) => {
      el.addEventListener(type, fn, opts);
      this.cleanup.push(() => el.removeEventListener(type, fn, opts));
    };
    on(viewport, 'pointerenter', () => { this.hover = true; });
    on(viewport, 'pointerleave', () => { this.hover = false; });
    on(viewport, 'pointerdown', (ev) => {
      press = ev.isPrimary && ev.button === 0 ? { x: ev.clientX, y: ev.clientY } : null;
    });
    on(viewport, 'pointerup', (ev) => {
      if (!press) return;
      const dx = ev.clientX - press.x;
      const dy = ev.clientY - press.y;
      press = null;
      if (Math.abs(dx) > 35 && Math.abs(dx) > Math.abs(dy)) {
        this.swallowClick = true;
        setTimeout(() => { this.swallowClick = false; }, 0);
        this.step(dx < 0 ? 1 : -1);
      }
    });
    on(viewport, 'pointercancel', () => { press = null; });
    on(viewport, 'click', (ev) => {
      if (!this.swallowClick) return;
      this.swallowClick = false;
      ev.preventDefault();
      ev.stopPropagation();
    }, true);
    on(viewport, 'dragstart', (ev) => ev.preventDefault());
    on(track, 'transitionend', (ev) => {
      if (ev.target === track && ev.propertyName === 'transform' && this.moving) this.settle();
    });
    if (window.ResizeObserver) {
      const ro = new ResizeObserver(() => {
        const width = viewport.clientWidth;
        if (width === this.width) return;
        this.width = width;
        if (this.moving) {
          this.pending = 0;
          this.settle();
        } else {
          this.position(this.visible + this.index, false);
        }
      });
      ro.observe(viewport);
      this.cleanup.push(() => ro.disconnect());
    }
  },

  position(p, animate) {
    const { viewport, track } = this.els();
    const shift = (p * (viewport.clientWidth + KELVO_NEWS_GAP)) / this.visible;
    track.style.transition = animate && !kelvoReducedMotion() ? 'transform 0.3s ease' : 'none';
    track.style.transform = 'translate3d(' + -shift + 'px, 0, 0)';
    if (!animate) void track.offsetWidth;
  },

  step(d) {
    if (!this.count) return;
    if (this.moving) {
      this.pending = Math.max(-KELVO_NEWS_QUEUE_LIMIT, Math.min(KELVO_NEWS_QUEUE_LIMIT, this.pending + d));
      this.mark();
      return;
    }
    clearTimeout(this.autoplayTimer);
    this.moving = true;
    this.target = this.index + d;
    this.position(this.visible + this.target, true);
    this.settleTimer = setTimeout(() => this.settle(), kelvoReducedMotion() ? 0 : 360);
    this.mark();
  },

  settle() {
    if (!this.moving) return;
    clearTimeout(this.settleTimer);
    this.moving = false;
    this.index = ((this.target % this.count) + this.count) % this.count;
    this.position(this.visible + this.index, false);
    this.mark();
    if (this.pending) {
      const d = Math.sign(this.pending);
      this.pending -= d;
      this.step(d);
    } else {
      this.armAutoplay();
    }
  },

  goTo(i) {
    if (this.moving || !this.count) return;
    if (this.count === 1) {
      this.step(1);
      return;
    }
    const diff = i - this.index;
    if (!diff) return;
    const d = Math.sign(diff);
    this.step(d);
    this.pending = Math.max(-KELVO_NEWS_QUEUE_LIMIT, Math.min(KELVO_NEWS_QUEUE_LIMIT, diff - d));
    this.mark();
  },

  next() { this.step(1); },
  previous() { this.step(-1); },

  armAutoplay() {
    clearTimeout(this.autoplayTimer);
    if (!this.count) return;
    this.autoplayTimer = setTimeout(() => {
      const panel = this.panel;
      const viewport = panel && panel.querySelector('.news__viewport');
      const focusInside = viewport && viewport.contains(document.activeElement);
      if (document.visibilityState === 'visible' && panel.classList.contains('is-open') &&
          !this.hover && !focusInside && !kelvoReducedMotion() && !this.moving &&
          !(typeof KelvoStillness !== 'undefined' && KelvoStillness.resting)) {
        this.step(1);
      } else {
        this.armAutoplay();
      }
    }, KELVO_NEWS_AUTOPLAY_MS);
  },

  // Mirrors the state into the panel and exposes only the cards on display.
  mark() {
    if (!this.panel) return;
    const { track, dots } = this.els();
    this.panel.setAttribute('data-news-index', String(this.index));
    this.panel.setAttribute('data-news-moving', String(this.moving));
    Array.from(dots.children).forEach((dot, i) => {
      const active = i === this.index;
      dot.classList.toggle('dot_active', active);
      if (active) dot.setAttribute('aria-current', 'true');
      else dot.removeAttribute('aria-current');
    });
    const first = this.visible + (this.moving ? this.target : this.index);
    Array.from(track.children).forEach((slide, p) => {
      const shown = this.count > 0 && p >= first && p < first + this.visible;
      slide.inert = !shown;
      if (shown) slide.removeAttribute('aria-hidden');
      else slide.setAttribute('aria-hidden', 'true');
    });
  },

  destroy() {
    clearTimeout(this.settleTimer);
    clearTimeout(this.autoplayTimer);
    this.cleanup.forEach((fn) => fn());
    this.cleanup = [];
    this.moving = false;
    this.pending = 0;
    this.hover = false;
    this.count = 0;
  },
};

// Address rules: links must be absolute http(s); pictures must be our own
// assets or absolute https.
function kelvoNewsLink(value) {
  try {
    const url = new URL(String(value || '').trim());
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : '';
  } catch (e) {
    return '';
  }
}

function kelvoNewsImage(value) {
  const text = String(value || '').trim();
  if (/^assets\/[A-Za-z0-9_/.-]+$/.test(text) && !text.includes('..')) return text;
  try {
    const url = new URL(text);
    return url.protocol === 'https:' ? url.href : '';
  } catch (e) {
    return '';
  }
}

const KelvoNewsPanel = {
  last: undefined,

  render(list) {
    KelvoNews.destroy();
    this.last = list;
    const russian = (document.documentElement.lang || 'ru') === 'ru';
    let items = list;
    if (items == null) items = KELVO_DEFAULT_NEWS[russian ? 'ru' : 'en'] || [];
    items = (Array.isArray(items) ? items : []).filter((item) => item && typeof item === 'object' && !Array.isArray(item));

    const panel = document.getElementById('news-details');
    const track = panel.querySelector('.news__track');
    const box = panel.querySelector('.news__box');
    track.replaceChildren();
    panel.querySelector('.news__dots').replaceChildren();
    panel.querySelector('.news__spag').hidden = items.length === 0;
    const oldEmpty = panel.querySelector('.news__empty');
    if (oldEmpty) oldEmpty.remove();

    items.forEach((item) => {
      const slide = document.createElement('div');
      slide.className = 'swiper-slide news__swiper-slide';
      const post = document.createElement('article');
      post.className = 'news__post';
      const link = kelvoNewsLink(item.url);
      const image = kelvoNewsImage(item.image);
      if (link) {
        const a = document.createElement('a');
        a.className = 'news__link';
        a.href = link;
        a.setAttribute('aria-label', item.title ? String(item.title) : 'Новость');
        post.appendChild(a);
      }
      const bg = document.createElement('div');
      bg.className = 'news__bg';
      if (image) bg.style.backgroundImage = 'url("' + image.replace(/["\\\n\r]/g, encodeURIComponent) + '")';
      const body = document.createElement('div');
      body.className = 'news__body';
      const title = document.createElement('div');
      title.className = 'news__title';
      title.textContent = item.title == null ? '' : String(item.title);
      const desc = document.createElement('div');
      desc.className = 'news__desc';
      desc.textContent = item.text == null ? '' : String(item.text);
      const foot = document.createElement('div');
      foot.className = 'news__foot';
      const date = document.createElement('div');
      date.className = 'news__date';
      date.textContent = item.date == null ? '' : String(item.date);
      const btn = document.createElement('div');
      btn.className = 'news__btn';
      btn.textContent = link ? (russian ? 'Подробнее...' : 'More...') : '';
      foot.append(date, btn);
      body.append(title, desc, foot);
      post.prepend(bg);
      post.appendChild(body);
      slide.appendChild(post);
      track.appendChild(slide);
    });

    if (!items.length) {
      const empty = document.createElement('div');
      empty.className = 'news__empty';
      empty.textContent = russian ? 'Новостей пока нет' : 'No news yet';
      box.appendChild(empty);
    }
    KelvoNews.start(items.length);
  },
};

document.addEventListener('kelvo-language', () => KelvoNewsPanel.render(KelvoNewsPanel.last));
