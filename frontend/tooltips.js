'use strict';
// Styled tooltips: one tooltip per control, always the page's own. The text
// is taken from the native title attribute (as plain text) and the attribute
// removed, so that the window shows no tooltip of the system beside it (or
// outside the window); when a script sets the title again the tooltip
// follows it. Top-bar tooltips open below, the social links' to the left,
// the sidebar's to the right and the bottom bar's above.

const KelvoTooltips = {
  observer: null,

  placement(el) {
    if (el.closest('.hero-social')) return 'left';
    if (el.closest('.launcher-sidebar')) return 'right';
    if (el.closest('.bottom-bar')) return 'top';
    return 'bottom';
  },

  options(el) {
    const still = kelvoReducedMotion();
    const social = !!el.closest('.hero-social');
    return {
      content: '',
      allowHTML: false,
      placement: this.placement(el),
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
    el.dataset.tooltip = text;
    if (typeof tippy !== 'function') {
      // Without the library the text stays available to assistive technology.
      if (!el.hasAttribute('aria-label')) el.setAttribute('aria-label', text);
      return;
    }
    if (el._tippy) el._tippy.setContent(text);
    else tippy(el, Object.assign(this.options(el), { content: text }));
  },

  // Adopts every titled element under the roots, now and whenever a script
  // adds one or sets a title.
  init(roots) {
    const lang = document.getElementById('header-lang-current');
    if (lang) {
      lang.removeAttribute('title');
      lang.removeAttribute('data-i18n');
      lang.removeAttribute('data-i18n-attr');
      lang.setAttribute('aria-label', 'Выбрать язык интерфейса');
    }
    roots = (roots || [document.getElementById('player-app'), document.getElementById('settings')]).filter(Boolean);
    roots.forEach((root) => {
      if (root.hasAttribute('title')) this.adopt(root);
      root.querySelectorAll('[title]').forEach((el) => this.adopt(el));
    });
    if (!this.observer) {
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
    }
    roots.forEach((root) => this.observer.observe(root, { attributes: true, attributeFilter: ['title'], subtree: true, childList: true }));
  },
};
