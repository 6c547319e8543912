'use strict';
// Slide-up panels of the bottom bar (download details and news) and the
// settings dialog's show/hide with its exit animation.

const KelvoPanels = {
  closeTimer: 0,

  els() {
    return {
      wrap: document.querySelector('.bottom-bar-progress-wrap'),
      details: document.getElementById('updater-details'),
      news: document.getElementById('news-details'),
      block: document.getElementById('bottom-bar-progress'),
      placeholder: document.getElementById('bottom-bar-progress-placeholder'),
      fileList: document.getElementById('file-list'),
      detailsBtn: document.getElementById('more-details-btn'),
      newsBtn: document.getElementById('news-btn-launcher'),
    };
  },

  openDetails() {
    const e = this.els();
    this.closeNews();
    clearTimeout(this.closeTimer);
    if (e.block.parentElement !== e.details) {
      e.wrap.style.height = e.wrap.offsetHeight + 'px';
      e.placeholder.style.height = e.block.offsetHeight + 'px';
      e.wrap.classList.add('details-open');
      e.details.insertBefore(e.block, e.fileList);
    }
    e.details.classList.add('is-open');
    e.detailsBtn.setAttribute('aria-expanded', 'true');
  },

  closeDetails(immediate) {
    const e = this.els();
    if (!e.details.classList.contains('is-open') && e.block.parentElement !== e.details) return;
    e.details.classList.remove('is-open');
    e.detailsBtn.setAttribute('aria-expanded', 'false');
    clearTimeout(this.closeTimer);
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(this.closeTimer);
      e.details.removeEventListener('transitionend', onEnd);
      if (e.details.classList.contains('is-open')) return;
      if (e.block.parentElement === e.details) e.placeholder.before(e.block);
      e.wrap.style.height = '';
      e.placeholder.style.height = '';
      e.wrap.classList.remove('details-open');
    };
    const onEnd = (ev) => {
      if (ev.target === e.details && ev.propertyName === 'height') finish();
    };
    if (immediate) {
      finish();
      return;
    }
    e.details.addEventListener('transitionend', onEnd);
    this.closeTimer = setTimeout(finish, 260);
  },

  openNews() {
    const e = this.els();
    this.closeDetails(true);
    e.news.classList.add('is-open');
    e.newsBtn.setAttribute('aria-expanded', 'true');
  },

  closeNews() {
    const e = this.els();
    e.news.classList.remove('is-open');
    e.newsBtn.setAttribute('aria-expanded', 'false');
  },

  init() {
    const e = this.els();
    e.detailsBtn.addEventListener('click', () => {
      if (e.details.classList.contains('is-open')) this.closeDetails(false);
      else this.openDetails();
    });
    e.newsBtn.addEventListener('click', () => {
      if (e.news.classList.contains('is-open')) this.closeNews();
      else this.openNews();
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      const dialog = document.getElementById('settings');
      if (dialog && dialog.open) return;
      this.closeDetails(false);
      this.closeNews();
    });
  },
};

const KelvoSettings = {
  closeTimer: 0,
  closing: false,
  onClosed: null,

  dialog() {
    return document.getElementById('settings');
  },

  isOpen() {
    const d = this.dialog();
    return !!d && d.open;
  },

  open() {
    const d = this.dialog();
    if (this.closing) {
      clearTimeout(this.closeTimer);
      d.removeEventListener('animationend', this.finishHandler);
      d.classList.remove('modal-closing');
      this.closing = false;
    }
    if (!d.open) d.showModal();
  },

  close() {
    const d = this.dialog();
    if (!d.open || this.closing) return;
    this.closing = true;
    const style = getComputedStyle(d);
    d.style.setProperty('--exit-transform', style.transform === 'none' ? 'none' : style.transform);
    d.style.setProperty('--exit-opacity', style.opacity);
    d.classList.add('modal-closing');
    this.finishHandler = (ev) => {
      if (!ev || ev.target === d) this.finish();
    };
    d.addEventListener('animationend', this.finishHandler);
    this.closeTimer = setTimeout(() => this.finish(), 200);
  },

  finish() {
    const d = this.dialog();
    if (!this.closing) return;
    clearTimeout(this.closeTimer);
    d.removeEventListener('animationend', this.finishHandler);
    this.closing = false;
    d.classList.remove('modal-closing');
    if (d.open) d.close();
    // the close event follows later; whatever lived inside the dialog goes now
    if (this.onClosed) this.onClosed();
  },

  init() {
    const d = this.dialog();
    d.addEventListener('cancel', (ev) => {
      ev.preventDefault();
      this.close();
    });
    d.querySelector('form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.close();
    });
    // A click on the backdrop closes, but only when the press began there
    // too: a text selection that starts in a field and ends outside the
    // dialog is no backdrop click.
    const onBackdrop = (ev) => {
      if (ev.target !== d) return false;
      const box = d.getBoundingClientRect();
      return !(ev.clientX >= box.left && ev.clientX <= box.right && ev.clientY >= box.top && ev.clientY <= box.bottom);
    };
    let pressOnBackdrop = false;
    d.addEventListener('pointerdown', (ev) => {
      pressOnBackdrop = onBackdrop(ev);
    });
    d.addEventListener('click', (ev) => {
      const pressed = pressOnBackdrop;
      pressOnBackdrop = false;
      if (pressed && onBackdrop(ev)) this.close();
    });
    d.addEventListener('close', () => {
      // a late close event must not touch a dialog that has been opened again
      if (!d.open && this.onClosed) this.onClosed();
    });
  },
};
