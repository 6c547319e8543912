'use strict';
// Home page visuals: interface language, sidebar menu, server cards and the
// publisher's logo.

const KelvoLanguage = {
  storageKey: 'kelvo-ui-language',

  stored() {
    try {
      return localStorage.getItem(this.storageKey) || 'ru';
    } catch (e) {
      return 'ru';
    }
  },

  apply(code) {
    code = String(code || 'ru');
    const table = KELVO_STRINGS[code] || KELVO_STRINGS.ru;
    document.querySelectorAll('[data-i18n]').forEach((el) => {
      const text = table[el.getAttribute('data-i18n')];
      if (text === undefined) return;
      const attr = el.getAttribute('data-i18n-attr');
      if (attr) el.setAttribute(attr, text);
      else if (el.children.length === 0) el.textContent = text;
    });
    document.documentElement.lang = code;
    const current = document.getElementById('header-lang-current');
    if (current) {
      current.setAttribute('data-lang', code);
      const label = document.getElementById('header-lang-current-code');
      if (label) label.textContent = code.toUpperCase();
    }
    document.querySelectorAll('#header-lang-wrap .lang__list [data-lang]').forEach((item) => {
      item.classList.toggle('current-in-list', item.getAttribute('data-lang') === code);
    });
    try {
      localStorage.setItem(this.storageKey, code);
    } catch (e) {
      // storage can be unavailable; the choice then lasts for this page only
    }
    document.dispatchEvent(new Event('kelvo-language'));
  },

  initPicker() {
    document.querySelectorAll('#header-lang-wrap .lang__list [data-lang]').forEach((item) => {
      item.addEventListener('click', () => {
        this.apply(item.getAttribute('data-lang'));
        item.blur();
      });
    });
  },
};

const KELVO_MENU_LABELS = {
  account: ['Личный кабинет', 'myAccount'],
  registration: ['Регистрация', 'registration'],
  support: ['Поддержка', 'support'],
  streams: ['Стримы', 'streams'],
  donate: ['Пополнить баланс', 'topUpBalance'],
};

const KelvoVisuals = {
  sidebarTouched: false,

  buildMenu(onOpen) {
    const nav = document.querySelector('.sidebar-nav');
    const order = KELVO_VISUAL_CONFIG.menu_order || [];
    order.forEach((id, i) => {
      const [label, key] = KELVO_MENU_LABELS[id] || [id, ''];
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'sidebar-nav-item';
      item.title = label;
      item.dataset.menu = id;
      const icon = document.createElement('img');
      icon.className = 'nav-icon';
      icon.src = 'assets/ico-' + (i + 1) + '.png';
      icon.alt = '';
      const text = document.createElement('span');
      text.className = 'nav-item-text';
      text.textContent = label;
      if (key) text.setAttribute('data-i18n', key);
      item.append(icon, text);
      item.addEventListener('click', () => onOpen(KELVO_VISUAL_CONFIG['menu_' + id + '_url'] || ''));
      nav.appendChild(item);
    });
    this.initHighlight(nav);
  },

  initHighlight(nav) {
    const highlight = document.getElementById('sidebar-nav-highlight');
    let current = nav.querySelector('.sidebar-nav-item');
    const place = () => {
      if (!current) return;
      nav.querySelectorAll('.sidebar-nav-item.highlighted').forEach((el) => el.classList.remove('highlighted'));
      current.classList.add('highlighted');
      const navBox = nav.getBoundingClientRect();
      const box = current.getBoundingClientRect();
      highlight.style.top = box.top - navBox.top + nav.scrollTop + 'px';
      highlight.style.height = box.height + 'px';
    };
    const follow = (ev) => {
      const item = ev.target.closest && ev.target.closest('.sidebar-nav-item');
      if (item && nav.contains(item)) {
        current = item;
        place();
      }
    };
    nav.addEventListener('pointerover', follow);
    nav.addEventListener('focusin', follow);
    if (window.ResizeObserver) new ResizeObserver(place).observe(nav);
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(place);
    requestAnimationFrame(place);
    place();
  },

  setSidebarCollapsed(collapsed) {
    const sidebar = document.querySelector('.launcher-sidebar');
    const toggle = document.getElementById('sidebar-toggle');
    sidebar.classList.toggle('collapsed', collapsed);
    document.querySelector('.launcher-container').classList.toggle('sidebar-collapsed', collapsed);
    const text = collapsed ? 'Развернуть меню' : 'Свернуть меню';
    toggle.setAttribute('aria-expanded', String(!collapsed));
    toggle.setAttribute('aria-label', text);
    toggle.setAttribute('title', text);
  },

  initSidebarToggle() {
    const toggle = document.getElementById('sidebar-toggle');
    toggle.addEventListener('click', () => {
      this.sidebarTouched = true;
      const sidebar = document.querySelector('.launcher-sidebar');
      this.setSidebarCollapsed(!sidebar.classList.contains('collapsed'));
    });
  },

  initSocial() {
    const tg = document.querySelector('.telegram-link');
    const dc = document.querySelector('.discord-link');
    if (tg && KELVO_VISUAL_CONFIG.soc_tg_link) tg.setAttribute('href', KELVO_VISUAL_CONFIG.soc_tg_link);
    if (dc && KELVO_VISUAL_CONFIG.soc_discord_link) dc.setAttribute('href', KELVO_VISUAL_CONFIG.soc_discord_link);
  },

  infoLine(prefix, date, extraClass) {
    const line = document.createElement('div');
    line.className = 'server__info-content ' + (prefix === 'START ' ? 'server__info-start' : 'server__info-obt');
    if (extraClass) line.classList.add(extraClass);
    line.append(prefix);
    const span = document.createElement('span');
    span.className = 'server__info-date';
    span.textContent = date;
    line.appendChild(span);
    return line;
  },

  // Card presets from the built-in visual settings; the interface settings
  // replace them during the first state rendering.
  initCards(onOpen) {
    for (let n = 1; n <= 4; n++) {
      const card = document.getElementById('server-' + n);
      if (!card) continue;
      const cfg = KELVO_VISUAL_CONFIG;
      const rate = cfg['server_' + n + '_rates'];
      const name = cfg['server_' + n + '_server_name'];
      if (rate) card.querySelector('.server__rate').textContent = rate;
      if (name) card.querySelector('.server__txt-content_second').textContent = name;
      card.querySelector('.server__load').hidden = true;
      if (Number(cfg['server_' + n + '_server_info']) === 2) {
        const info = card.querySelector('.server__info');
        info.replaceChildren(
          this.infoLine('START ', cfg['server_' + n + '_server_info_start'] || '', 'server__info-content_first'),
          this.infoLine('OBT ', cfg['server_' + n + '_server_info_obt'] || '', 'server__info-content_second'));
      }
      card.dataset.url = cfg['server_' + n + '_url'] || '';
      const open = () => {
        if (card.dataset.url) onOpen(card.dataset.url);
      };
      card.addEventListener('click', open);
      card.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter') {
          ev.preventDefault();
          open();
        }
      });
    }
  },

  initLogoTilt() {
    const logo = document.querySelector('.hero-kelvo-logo');
    if (!logo) return;
    logo.addEventListener('pointermove', (ev) => {
      const box = logo.getBoundingClientRect();
      if (!box.width || !box.height) return;
      const x = (ev.clientX - box.left) / box.width - 0.5;
      const y = (ev.clientY - box.top) / box.height - 0.5;
      logo.style.transform = 'perspective(1000px) rotateX(' + -y * 16 + 'deg) rotateY(' + x * 16 + 'deg)';
    });
    logo.addEventListener('pointerleave', () => {
      logo.style.transform = '';
    });
  },
};

const KELVO_STATUS_TEXT = {
  soon: 'coming soon',
  start: 'coming soon',
  open: 'server is open',
  offline: 'offline',
  obt: 'obt',
};

// Applies the release configuration's home page settings (links, socials,
// sidebar, cards and their order). Nothing happens for an absent value.
function applyInterfaceSettings(value) {
  if (!value || typeof value !== 'object') return;
  const links = value.links && typeof value.links === 'object' ? value.links : {};

  ['account', 'registration', 'support', 'streams', 'donate'].forEach((key) => {
    if (Object.prototype.hasOwnProperty.call(links, key)) {
      KELVO_VISUAL_CONFIG['menu_' + key + '_url'] = String(links[key] == null ? '' : links[key]);
    }
  });

  [['telegram', '.telegram-link'], ['discord', '.discord-link']].forEach(([key, selector]) => {
    if (!Object.prototype.hasOwnProperty.call(links, key)) return;
    const link = document.querySelector(selector);
    if (!link) return;
    const address = String(links[key] == null ? '' : links[key]);
    link.setAttribute('href', address || '#');
    link.hidden = address === '';
  });

  if (!KelvoVisuals.sidebarTouched) KelvoVisuals.setSidebarCollapsed(value.sidebarCollapsed === true);

  const row = document.querySelector('.hero-servers-row');
  const slots = new Map();
  (Array.isArray(value.servers) ? value.servers : []).forEach((server) => {
    if (!server || typeof server !== 'object') return;
    const id = Number(server.id);
    const card = document.getElementById('server-' + id);
    if (!card || !Number.isInteger(id)) return;

    let slot = card.parentElement;
    if (slot === row) {
      slot = document.createElement('div');
      row.insertBefore(slot, card);
      slot.appendChild(card);
    }
    slot.classList.add('server-slot');
    slot.setAttribute('data-server-slot', String(id));
    const animated = typeof server.animated === 'boolean' ? server.animated : id === 2;
    slot.classList.toggle('vexa-animation_2', animated);
    slots.set(id, slot);

    card.dataset.url = server.url ? String(server.url) : '';
    card.querySelector('.server__rate').textContent = server.rate == null ? '' : String(server.rate);
    const name = server.name ? String(server.name) : '';
    card.querySelector('.server__txt-content_second').textContent = name;
    card.classList.toggle('server-no-name', name === '');

    const info = card.querySelector('.server__info');
    const start = String(server.startDate || '').trim() ? String(server.startDate) : '';
    const obt = String(server.obtDate || '').trim() ? String(server.obtDate) : '';
    const lines = [];
    if (server.status === 'start' && (start || obt)) {
      const both = start && obt;
      if (start) lines.push(KelvoVisuals.infoLine('START ', start, both ? 'server__info-content_first' : ''));
      if (obt) lines.push(KelvoVisuals.infoLine('OBT ', obt, both ? 'server__info-content_second' : ''));
    } else {
      const line = document.createElement('div');
      line.className = 'server__info-content server__info-status';
      line.dataset.status = String(server.status || '');
      line.textContent = KELVO_STATUS_TEXT[server.status] || 'coming soon';
      lines.push(line);
    }
    info.replaceChildren(...lines);
  });

  let order = Array.isArray(value.serverOrder) && value.serverOrder.length ? value.serverOrder.map(Number) : [1, 2, 3, 4];
  const valid = order.length === 4 && new Set(order).size === 4 && order.every((id) => slots.has(id));
  if (!valid) order = [1, 2, 3, 4];
  const center = row.querySelector('.hero-kelvo-center');
  const wanted = [order[0], order[1], 'center', order[2], order[3]].map((id) => {
    if (id === 'center') return center;
    return slots.get(id) || slotOf(id, row);
  });
  if (wanted.some((el) => !el)) return;
  const current = Array.from(row.children);
  if (current.length !== wanted.length || wanted.some((el, i) => current[i] !== el)) {
    wanted.forEach((el) => row.appendChild(el));
  }
}

// The element standing in the row for a card that this call did not touch.
function slotOf(id, row) {
  const card = document.getElementById('server-' + id);
  if (!card) return null;
  return card.parentElement === row ? card : card.parentElement;
}
