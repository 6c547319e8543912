'use strict';
// Notifications: one box, one message at a time. A newer message replaces
// the shown one after a short exit; the same text only extends its life.

const KELVO_NOTICE_LIFE_MS = 2800;
const KELVO_NOTICE_EXIT_MS = 200;

const KelvoNotice = {
  pending: null,
  shown: false,
  dismissing: false,
  lifeTimer: 0,
  exitTimer: 0,
  frame: 0,
  observed: false,

  box() {
    return document.getElementById('toast');
  },

  // Above a modal dialog only what lives inside it shows; a dialog that is
  // closing counts as closed, so a message shown meanwhile outlives it.
  container() {
    const dialog = document.getElementById('settings');
    const closing = typeof KelvoSettings !== 'undefined' && KelvoSettings.closing;
    return dialog && dialog.open && !closing ? dialog : document.body;
  },

  show(text) {
    text = String(text);
    const box = this.box();
    if (!box) return;
    this.pending = text;
    if (!this.shown && !this.dismissing) {
      this.reveal();
      return;
    }
    const msg = box.querySelector('.toast-message');
    if (this.shown && !this.dismissing && msg.dataset.text === text && box.parentElement === this.container()) {
      this.pending = null;
      this.restartLife();
      return;
    }
    this.dismiss();
  },

  restartLife() {
    clearTimeout(this.lifeTimer);
    this.lifeTimer = setTimeout(() => this.hide(), KELVO_NOTICE_LIFE_MS);
  },

  reveal() {
    const box = this.box();
    const text = this.pending;
    this.pending = null;
    if (text === null) return;
    const container = this.container();
    if (box.parentElement !== container) container.appendChild(box);
    const msg = box.querySelector('.toast-message');
    msg.dataset.text = text;
    msg.replaceChildren();
    text.split(/\r?\n/).forEach((line, i) => {
      if (i) msg.appendChild(document.createElement('br'));
      msg.appendChild(document.createTextNode(line));
    });
    box.classList.remove('show');
    box.hidden = false;
    if (box.showPopover && !box.matches(':popover-open')) box.showPopover();
    this.shown = true;
    this.place();
    cancelAnimationFrame(this.frame);
    this.frame = requestAnimationFrame(() => box.classList.add('show'));
    this.restartLife();
    this.observe();
  },

  dismiss() {
    if (this.dismissing) return;
    const box = this.box();
    clearTimeout(this.lifeTimer);
    cancelAnimationFrame(this.frame);
    if (!this.shown) {
      if (this.pending !== null) this.reveal();
      return;
    }
    this.dismissing = true;
    box.classList.remove('show');
    this.exitTimer = setTimeout(() => {
      this.dismissing = false;
      this.close();
      if (this.pending !== null) this.reveal();
    }, KELVO_NOTICE_EXIT_MS);
  },

  close() {
    const box = this.box();
    if (box.hidePopover && box.matches(':popover-open')) box.hidePopover();
    box.hidden = true;
    box.classList.remove('show');
    this.shown = false;
  },

  hide() {
    this.pending = null;
    this.dismiss();
  },

  // The settings dialog closed: a box living inside it goes at once; a
  // message waiting for it to go is shown outside.
  dialogClosed() {
    const box = this.box();
    if (!box || box.parentElement === document.body) return;
    clearTimeout(this.lifeTimer);
    clearTimeout(this.exitTimer);
    cancelAnimationFrame(this.frame);
    this.dismissing = false;
    this.close();
    document.body.appendChild(box);
    if (this.pending !== null) this.reveal();
  },

  place() {
    const box = this.box();
    if (!box || box.hidden) return;
    const main = document.querySelector('.launcher-main');
    const player = document.getElementById('player-app');
    let left = 0;
    let width = window.innerWidth;
    if (main && player && !player.hidden) {
      const r = main.getBoundingClientRect();
      if (r.width > 0) {
        left = r.left;
        width = r.width;
      }
    }
    const maxWidth = Math.min(640, width - 32);
    box.style.maxWidth = maxWidth + 'px';
    box.style.top = '18px';
    const boxWidth = Math.min(box.offsetWidth, maxWidth);
    box.style.left = Math.round(left + (width - boxWidth) / 2) + 'px';
  },

  observe() {
    if (this.observed) return;
    this.observed = true;
    window.addEventListener('resize', () => this.place());
    const main = document.querySelector('.launcher-main');
    if (main && window.ResizeObserver) new ResizeObserver(() => this.place()).observe(main);
  },

  init() {
    const box = this.box();
    if (!box) return;
    box.querySelector('.toast-close').addEventListener('click', () => this.hide());
  },
};
