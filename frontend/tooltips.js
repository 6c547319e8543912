'use strict';
// Styled tooltips for the top bar and the social links. The text is taken
// from the native title attribute (as plain text) and the attribute removed;
// when a script sets the title again the tooltip follows it.

const KelvoTooltips = {
  observer: null,

  options(social) {
    const still = kelvoReducedMotion();
    return {
      content: '',
      allowHTML: false,
      placement: social ? 'left' : 'bottom',
      animation: still ? false : 'scale',
      duration: still ? [0, 0] : social ? [280, 180] : [150, 150],
      arrow: true,
      delay: 0,
      theme: 'kelvo',
    };
  },

  adopt(el) {
    const text = el.getAttribute('title');
    if (text === null) return;
    el.removeAttribute('title');
    if (typeof tippy !== 'function') {
      // Without the library the text stays available to assistive technology.
      if (!el.hasAttribute('aria-label')) el.setAttribute('aria-label', text);
      return;
    }
    if (el._tippy) {
      el._tippy.setContent(text);
    } else {
      const social = !!el.closest('.hero-social');
      tippy(el, Object.assign(this.options(social), { content: text }));
    }
    el.dataset.tooltip = text;
  },

  init() {
    const lang = document.getElementById('header-lang-current');
    if (lang) {
      lang.removeAttribute('title');
      lang.removeAttribute('data-i18n');
      lang.removeAttribute('data-i18n-attr');
      lang.setAttribute('aria-label', 'Выбрать язык интерфейса');
    }
    const roots = [document.querySelector('.main-top-bar'), document.querySelector('.hero-social')].filter(Boolean);
    roots.forEach((root) => root.querySelectorAll('[title]').forEach((el) => this.adopt(el)));
    this.observer = new MutationObserver((records) => {
      records.forEach((r) => {
        if (r.type === 'attributes' && r.target.hasAttribute('title')) this.adopt(r.target);
        if (r.type === 'childList') {
          r.addedNodes.forEach((node) => {
            if (node.nodeType !== 1) return;
            if (node.hasAttribute('title')) this.adopt(node);
            node.querySelectorAll('[title]').forEach((el) => this.adopt(el));
          });
        }
      });
    });
    roots.forEach((root) => this.observer.observe(root, { attributes: true, attributeFilter: ['title'], subtree: true, childList: true }));
  },
};
