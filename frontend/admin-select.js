'use strict';
// Administrator screen: the custom select control, the screen frame (header,
// tabs, status footer), the pages "Клиенты и адреса" and "Новости", the form
// filler and the form collector of the save routine. The pack, hosting and
// workshop pages are built by their own scripts.

// ---- custom select ---------------------------------------------------------
// The native select stays the source of truth; the control draws a trigger
// beside it and one shared list popup for all selects.

const KELVO_SELECT_TYPEAHEAD_MS = 700;
const KELVO_SELECT_POPUP_MAX = 240;

const KelvoSelect = {
  popup: null,
  open: null, // { select, trigger, index, top, left }
  typed: '',
  typedAt: 0,
  closeTimer: 0,
  upgraded: new Set(),

  init() {
    if (this.popup) return;
    const popup = document.createElement('div');
    popup.id = 'admin-select-popup';
    popup.className = 'kelvo-select-popup';
    popup.setAttribute('role', 'listbox');
    popup.setAttribute('aria-label', 'Выберите значение');
    popup.tabIndex = -1;
    popup.hidden = true;
    // A press inside the list never takes the focus from the trigger.
    popup.addEventListener('mousedown', (ev) => ev.preventDefault());
    popup.addEventListener('click', (ev) => {
      const option = ev.target.closest('.kelvo-select-option');
      if (option && this.open) this.choose(Number(option.dataset.index));
    });
    document.body.appendChild(popup);
    this.popup = popup;

    document.addEventListener('pointerdown', (ev) => {
      if (!this.open) return;
      if (this.popup.contains(ev.target) || this.open.trigger.contains(ev.target)) return;
      this.close();
    }, true);
    window.addEventListener('resize', () => this.close());
    document.addEventListener('scroll', () => {
      if (!this.open) return;
      const r = this.open.trigger.getBoundingClientRect();
      if (Math.abs(r.top - this.open.top) > 0.5 || Math.abs(r.left - this.open.left) > 0.5) this.close();
    }, true);
  },

  labelOf(select) {
    if (!select.id) return null;
    return document.querySelector('label[for="' + CSS.escape(select.id) + '"]');
  },

  upgrade(root) {
    this.init();
    (root || document).querySelectorAll('select').forEach((select) => {
      if (select.dataset.kelvoSelect) return;
      select.dataset.kelvoSelect = '1';
      const trigger = document.createElement('button');
      trigger.type = 'button';
      trigger.className = 'kelvo-select-trigger';
      trigger.id = select.id + '-trigger';
      trigger.setAttribute('role', 'combobox');
      trigger.setAttribute('aria-haspopup', 'listbox');
      trigger.setAttribute('aria-expanded', 'false');
      trigger.setAttribute('aria-controls', 'admin-select-popup');
      const value = document.createElement('span');
      value.className = 'kelvo-select-value';
      value.id = select.id + '-value';
      const chevron = document.createElement('i');
      chevron.className = 'fa-solid fa-chevron-down kelvo-select-chevron';
      chevron.setAttribute('aria-hidden', 'true');
      trigger.append(value, chevron);
      const described = select.getAttribute('aria-describedby');
      if (described) trigger.setAttribute('aria-describedby', described);
      const label = this.labelOf(select);
      if (label) {
        if (!label.id) label.id = select.id + '-label';
        trigger.setAttribute('aria-labelledby', label.id + ' ' + value.id);
        label.addEventListener('click', (ev) => {
          ev.preventDefault();
          if (!trigger.disabled) trigger.focus();
        });
      } else {
        trigger.setAttribute('aria-label', select.getAttribute('aria-label') || 'Выберите значение');
      }
      select.classList.add('kelvo-select-native');
      select.setAttribute('aria-hidden', 'true');
      select.tabIndex = -1;
      select.after(trigger);
      select.kelvoTrigger = trigger;
      trigger.kelvoSelect = select;
      this.upgraded.add(select);

      trigger.addEventListener('click', () => {
        if (this.open && this.open.select === select) this.close();
        else this.show(select, false);
      });
      trigger.addEventListener('keydown', (ev) => this.key(select, ev));
      select.addEventListener('change', () => this.refreshOne(select));
      new MutationObserver(() => this.refreshOne(select)).observe(select, {
        childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['selected', 'disabled', 'label'],
      });
      // a surrounding field group that gets disabled disables the trigger too
      for (let group = select.closest('fieldset'); group; group = group.parentElement && group.parentElement.closest('fieldset')) {
        new MutationObserver(() => this.refreshOne(select)).observe(group, { attributes: true, attributeFilter: ['disabled'] });
      }
      this.refreshOne(select);
    });
  },

  refreshOne(select) {
    const trigger = select.kelvoTrigger;
    if (!trigger) return;
    const option = select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
    const text = option ? option.text : 'Выберите';
    trigger.querySelector('.kelvo-select-value').textContent = text;
    // the tooltip script adopts a title that changed
    if (trigger.dataset.tooltip !== text && trigger.title !== text) trigger.title = text;
    const disabled = select.matches(':disabled');
    trigger.disabled = disabled;
    if (disabled && this.open && this.open.select === select) this.close();
  },

  refresh() {
    this.upgraded.forEach((select) => {
      if (!select.isConnected) this.upgraded.delete(select);
      else this.refreshOne(select);
    });
  },

  enabledIndexes(select) {
    return Array.from(select.options).map((o, i) => (o.disabled ? -1 : i)).filter((i) => i >= 0);
  },

  show(select, keyboard) {
    if (select.matches(':disabled')) return;
    this.close();
    clearTimeout(this.closeTimer);
    const trigger = select.kelvoTrigger;
    const popup = this.popup;
    const label = this.labelOf(select);
    popup.setAttribute('aria-label', label ? label.textContent.trim() : (select.getAttribute('aria-label') || 'Выберите значение'));
    popup.replaceChildren();
    Array.from(select.options).forEach((option, i) => {
      const item = document.createElement('button');
      item.type = 'button';
      item.tabIndex = -1;
      item.className = 'kelvo-select-option';
      item.id = 'admin-select-option-' + i;
      item.dataset.index = String(i);
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', String(i === select.selectedIndex));
      item.disabled = option.disabled;
      item.textContent = option.text;
      popup.appendChild(item);
    });
    popup.classList.remove('closing', 'animated');
    popup.style.visibility = 'hidden';
    popup.hidden = false;
    const r = trigger.getBoundingClientRect();
    const width = Math.max(180, r.width);
    popup.style.width = width + 'px';
    popup.style.maxHeight = KELVO_SELECT_POPUP_MAX + 'px';
    const height = popup.offsetHeight;
    let top = r.bottom + 5;
    let above = false;
    if (top + height > window.innerHeight - 6) {
      top = Math.max(8, r.top - 5 - height);
      above = true;
    }
    const left = Math.min(Math.max(8, r.left), window.innerWidth - 8 - width);
    popup.style.top = top + 'px';
    popup.style.left = Math.max(8, left) + 'px';
    popup.dataset.placement = above ? 'above' : 'below';
    popup.style.visibility = '';
    if (!keyboard && !kelvoReducedMotion()) popup.classList.add('animated');
    trigger.setAttribute('aria-expanded', 'true');
    trigger.classList.add('open');
    this.open = { select, trigger, index: -1, top: r.top, left: r.left };
    const enabled = this.enabledIndexes(select);
    this.highlight(select.selectedIndex >= 0 ? select.selectedIndex : (enabled.length ? enabled[0] : -1));
  },

  // Closes the list; `fade` lets it fade out (after a choice).
  close(fade) {
    const open = this.open;
    if (!open) return;
    this.open = null;
    open.trigger.setAttribute('aria-expanded', 'false');
    open.trigger.removeAttribute('aria-activedescendant');
    open.trigger.classList.remove('open');
    const popup = this.popup;
    clearTimeout(this.closeTimer);
    if (fade && !kelvoReducedMotion()) {
      popup.classList.add('closing');
      this.closeTimer = setTimeout(() => {
        popup.hidden = true;
        popup.classList.remove('closing', 'animated');
      }, 100);
    } else {
      popup.hidden = true;
      popup.classList.remove('closing', 'animated');
    }
  },

  highlight(index) {
    if (!this.open) return;
    this.open.index = index;
    const items = this.popup.querySelectorAll('.kelvo-select-option');
    items.forEach((item, i) => item.classList.toggle('active', i === index));
    const item = items[index];
    if (item) {
      this.open.trigger.setAttribute('aria-activedescendant', item.id);
      item.scrollIntoView({ block: 'nearest' });
    } else {
      this.open.trigger.removeAttribute('aria-activedescendant');
    }
  },

  choose(index) {
    const open = this.open;
    if (!open) return;
    const select = open.select;
    const option = select.options[index];
    if (!option || option.disabled) return;
    const changed = select.selectedIndex !== index;
    select.selectedIndex = index;
    this.close(true);
    this.refreshOne(select);
    if (changed) {
      select.dispatchEvent(new Event('input', { bubbles: true }));
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }
    open.trigger.focus();
  },

  step(direction) {
    const enabled = this.enabledIndexes(this.open.select);
    if (!enabled.length) return;
    const at = enabled.indexOf(this.open.index);
    let next;
    if (at < 0) next = direction > 0 ? enabled[0] : enabled[enabled.length - 1];
    else next = enabled[(at + direction + enabled.length) % enabled.length];
    this.highlight(next);
  },

  search(select, ch) {
    const now = Date.now();
    this.typed = now - this.typedAt < KELVO_SELECT_TYPEAHEAD_MS ? this.typed + ch : ch;
    this.typedAt = now;
    const wanted = this.typed.toLocaleLowerCase();
    const found = Array.from(select.options).findIndex((o) => !o.disabled && o.text.toLocaleLowerCase().startsWith(wanted));
    if (found >= 0) this.highlight(found);
  },

  key(select, ev) {
    const isOpen = !!this.open && this.open.select === select;
    const key = ev.key;
    // Alt stays allowed: some layouts type letters with it
    if (key.length === 1 && key !== ' ' && !ev.ctrlKey && !ev.metaKey) {
      ev.preventDefault();
      if (!isOpen) this.show(select, true);
      if (this.open) this.search(select, key);
      return;
    }
    if (!isOpen) {
      if (['ArrowDown', 'ArrowUp', 'Home', 'End', 'Enter', ' '].includes(key)) {
        ev.preventDefault();
        this.show(select, true);
      }
      return;
    }
    switch (key) {
      case 'ArrowDown': ev.preventDefault(); this.step(1); break;
      case 'ArrowUp': ev.preventDefault(); this.step(-1); break;
      case 'Home': {
        ev.preventDefault();
        const enabled = this.enabledIndexes(select);
        if (enabled.length) this.highlight(enabled[0]);
        break;
      }
      case 'End': {
        ev.preventDefault();
        const enabled = this.enabledIndexes(select);
        if (enabled.length) this.highlight(enabled[enabled.length - 1]);
        break;
      }
      case 'Enter':
      case ' ':
        ev.preventDefault();
        this.choose(this.open.index);
        break;
      case 'Escape': ev.preventDefault(); this.close(); break;
      case 'Tab': this.close(); break;
      default: break;
    }
  },
};

// ---- screen frame and the first pages -----------------------------------

const KELVO_ADMIN_TABS = [
  ['sources', 'Клиенты и адреса'],
  ['pack', 'Создать пакет'],
  ['news', 'Новости'],
  ['workshop', 'Лаунчер'],
];

const KELVO_ADMIN_PROFILES = [['interlude', 'Interlude'], ['classic', 'Classic']];

const KELVO_ADMIN_TEXT = {
  badArguments: 'Аргументы должны быть JSON-массивом строк',
  badNews: 'Новости должны быть массивом',
};

function kelvoEscape(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

function kelvoProfileBox(id, name) {
  const base = 'https://ваш-домен/updates/' + id;
  return `
    <section class="admin-card profile-card" data-profile="${id}">
      <h3>${name}</h3>
      <label class="admin-field"><span>Адрес списка патча</span>
        <input id="${id}-patch" type="text" spellcheck="false" placeholder="${base}/patch.manifest.json"></label>
      <label class="admin-field"><span>Адрес списка полного клиента</span>
        <input id="${id}-full" type="text" spellcheck="false" placeholder="${base}/full.manifest.json"></label>
      <div class="admin-row">
        <label class="admin-field"><span>Файл запуска RU</span>
          <input id="${id}-exe" type="text" spellcheck="false"></label>
        <label class="admin-field"><span>Файл запуска EN (если отличается)</span>
          <input id="${id}-en" type="text" spellcheck="false"></label>
      </div>
      <label class="admin-field"><span>Аргументы запуска, JSON-массив</span>
        <input id="${id}-args" type="text" spellcheck="false" placeholder="[]"></label>
    </section>`;
}

const KelvoAdmin = {
  build(state) {
    const app = document.getElementById('admin-app');
    document.getElementById('player-app').hidden = true;
    app.hidden = false;
    app.innerHTML = `
      <header class="admin-top">
        <div class="admin-title"><img class="admin-emblem" src="assets/logo/emblem.svg" alt=""><strong>KELVO</strong><span>УПРАВЛЕНИЕ ОБНОВЛЕНИЯМИ</span></div>
        <div class="admin-window">
          <button type="button" id="admin-minimize" aria-label="Свернуть" title="Свернуть"><i class="fa-solid fa-minus"></i></button>
          <button type="button" id="admin-maximize" aria-label="Развернуть / восстановить" title="Развернуть / восстановить"><i class="fa-solid fa-window-maximize"></i></button>
          <button type="button" id="admin-close" aria-label="Закрыть" title="Закрыть"><i class="fa-solid fa-xmark"></i></button>
        </div>
      </header>
      <nav class="admin-tabs" aria-label="Разделы"></nav>
      <div class="admin-pages"></div>
      <footer class="admin-status">
        <span id="admin-status"></span>
        <progress id="admin-progress" max="100" value="0" aria-label="Ход операции"></progress>
        <span id="admin-file">Файлы на хостинге пока не менялись</span>
      </footer>
      <dialog id="admin-confirm" class="admin-dialog" aria-labelledby="admin-confirm-title" aria-describedby="admin-confirm-text">
        <form method="dialog">
          <h2 id="admin-confirm-title"></h2>
          <p id="admin-confirm-text"></p>
          <div class="admin-dialog-actions">
            <button type="button" id="admin-confirm-cancel" class="secondary-btn">Отмена</button>
            <button type="button" id="admin-confirm-ok" class="primary-btn danger-btn"></button>
          </div>
        </form>
      </dialog>`;
    const tabs = app.querySelector('.admin-tabs');
    const pages = app.querySelector('.admin-pages');
    KELVO_ADMIN_TABS.forEach(([id, label], i) => {
      const tab = document.createElement('button');
      tab.type = 'button';
      tab.dataset.tab = id;
      tab.textContent = label;
      tab.classList.toggle('active', i === 0);
      tab.setAttribute('aria-pressed', String(i === 0));
      tabs.appendChild(tab);
      const page = document.createElement('section');
      page.className = 'admin-page';
      page.dataset.page = id;
      page.hidden = i !== 0;
      pages.appendChild(page);
      tab.addEventListener('click', () => {
        KelvoSelect.close();
        tabs.querySelectorAll('button').forEach((b) => {
          b.classList.toggle('active', b === tab);
          b.setAttribute('aria-pressed', String(b === tab));
        });
        pages.querySelectorAll('.admin-page').forEach((p) => { p.hidden = p.dataset.page !== id; });
      });
    });

    pages.querySelector('[data-page="sources"]').innerHTML = `
      <div class="admin-heading"><h2>Источники обновлений</h2>
        <p class="admin-note">Адреса HTTPS указываются для вашего хостинга. Выгрузка на хостинг настраивается на вкладке «Создать пакет».</p></div>
      <fieldset class="admin-lock"><div class="admin-grid">
        <section class="admin-card admin-wide">
          <label class="admin-field"><span>Адрес launcher.json на хостинге</span>
            <input id="config-url" type="text" spellcheck="false" placeholder="https://ваш-домен/updates/launcher.json"></label>
          <p class="admin-help">Общий подписанный конфиг для обоих клиентов. Этот адрес будет встроен в EXE для игроков. JSON рядом с ним не требуется.</p>
        </section>
        ${KELVO_ADMIN_PROFILES.map(([id, name]) => kelvoProfileBox(id, name)).join('')}
      </div></fieldset>
      <div class="admin-actions">
        <button type="button" id="admin-save" class="primary-btn">Сохранить настройки</button>
        <button type="button" id="admin-player-exe" class="primary-btn">Сохранить EXE для игроков</button>
        <button type="button" id="admin-export" class="secondary-btn">Экспортировать конфиг для публикации</button>
      </div>
      <div id="export-result" class="admin-result" role="status" hidden></div>`;

    pages.querySelector('[data-page="news"]').innerHTML = `
      <div class="admin-heading"><h2>Новости и самообновление</h2></div>
      <fieldset class="admin-lock"><div class="admin-grid">
        <section class="admin-card admin-wide">
          <label class="admin-field"><span>Новости (JSON: title, text, url, date, image)</span>
            <textarea id="admin-news" rows="16" spellcheck="false"></textarea></label>
          <p class="admin-help">image — HTTPS-ссылка на картинку. Текст отображается без выполнения HTML или скриптов.</p>
          <div class="admin-actions"><button type="button" id="save-news" class="primary-btn">Сохранить новости</button></div>
        </section>
        <details class="admin-card admin-wide admin-collapsible">
          <summary>Подготовить стороннюю сборку вручную</summary>
          <div class="admin-row">
            <label class="admin-field"><span>Версия нового лаунчера</span>
              <input id="release-version" type="text" spellcheck="false" placeholder="0.2.0"></label>
            <label class="admin-field"><span>Адрес EXE на хостинге</span>
              <input id="release-url" type="text" spellcheck="false" placeholder="https://ваш-домен/updates/Kelvo-Updater-0.2.0.exe"></label>
          </div>
          <div class="admin-row">
            <div class="admin-field"><label for="release-exe">Новый EXE</label>
              <div class="path-pick"><input id="release-exe" type="text" readonly><button type="button" id="pick-release" class="secondary-btn">Выбрать</button></div></div>
            <div class="admin-field"><label for="release-output">Папка результата</label>
              <div class="path-pick"><input id="release-output" type="text" readonly><button type="button" class="secondary-btn" data-pick="release-output">Выбрать</button></div></div>
          </div>
          <div class="admin-actions"><button type="button" id="prepare-release" class="primary-btn">Подготовить самообновление</button></div>
          <p class="admin-help">После подготовки экспортируйте общий конфиг заново. Версия 0.1.14 и новее установит обновление автоматически при следующем запуске.</p>
        </details>
      </div></fieldset>`;

    pages.querySelector('[data-page="pack"]').innerHTML = KelvoPackView.markup(KelvoUploadView.markup());
    pages.querySelector('[data-page="workshop"]').innerHTML = KelvoWorkshop.markup();
    document.getElementById('admin-status').textContent = 'Готов к работе · Kelvo Admin ' + (state.version || '');
  },

  // Every label names its field: a label without a target takes the field
  // right after it, or the first field inside the element right after it.
  linkLabels(root) {
    root.querySelectorAll('label').forEach((label) => {
      if (label.htmlFor || label.querySelector('input, select, textarea')) return;
      const next = label.nextElementSibling;
      if (!next) return;
      const field = next.matches('input, select, textarea') ? next : next.querySelector('input, select, textarea');
      if (field && field.id) label.htmlFor = field.id;
    });
  },

  // Every field of the forms is locked while an operation runs, as its
  // buttons are: the forms are refilled from the stored settings when it
  // completes, so nothing typed meanwhile could be kept.
  busy(on) {
    document.querySelectorAll('#admin-app fieldset.admin-lock').forEach((group) => { group.disabled = !!on; });
  },

  // The name a message gives a field: its label, after the name of the
  // profile box that holds it.
  fieldName(id) {
    const field = document.getElementById(id);
    const label = field.closest('label') || document.querySelector('label[for="' + CSS.escape(id) + '"]');
    const own = label ? (label.querySelector('span') || label).textContent.trim() : id;
    const box = field.closest('[data-profile]');
    return box ? box.querySelector('h3').textContent.trim() + ' · ' + own : own;
  },

  // JSON of one field; text that does not parse fails with the parser's
  // message after the field's name.
  parseField(id) {
    const text = document.getElementById(id).value.trim();
    try {
      return JSON.parse(text === '' ? '[]' : text);
    } catch (err) {
      throw new Error(this.fieldName(id) + ': ' + kelvoErrorText(err));
    }
  },

  set(id, value) {
    const el = document.getElementById(id);
    if (el) el.value = value == null ? '' : String(value);
  },

  // Fills every form of the screen from the administrator settings.
  fill(admin) {
    admin = admin || {};
    const config = admin.config || {};
    this.set('config-url', admin.configUrl);
    (Array.isArray(config.profiles) ? config.profiles : []).forEach((p) => {
      if (!p || !document.getElementById(p.id + '-patch')) return;
      this.set(p.id + '-patch', p.patchUrl);
      this.set(p.id + '-full', p.fullUrl);
      this.set(p.id + '-exe', p.executable);
      this.set(p.id + '-en', p.englishExecutable);
      this.set(p.id + '-args', JSON.stringify(Array.isArray(p.arguments) ? p.arguments : []));
    });
    KelvoPackView.fill(admin.pack || {});
    this.set('admin-news', JSON.stringify(Array.isArray(config.news) ? config.news : (config.news || []), null, 2));
    const launcher = config.launcher || {};
    this.set('release-version', launcher.version);
    this.set('release-url', launcher.url);
    KelvoSelect.refresh();
  },

  // The record the save routine sends: the page's settings with every form
  // read over them. Fails, before anything is sent, on a field it cannot read.
  collect(admin) {
    const copy = JSON.parse(JSON.stringify(admin || {}));
    const value = (id) => document.getElementById(id).value;
    copy.configUrl = value('config-url').trim();
    copy.config = copy.config || {};
    const slashes = (text) => text.trim().replace(/\\/g, '/');
    (Array.isArray(copy.config.profiles) ? copy.config.profiles : []).forEach((p) => {
      if (!p || !document.getElementById(p.id + '-patch')) return;
      p.patchUrl = value(p.id + '-patch').trim();
      p.fullUrl = value(p.id + '-full').trim();
      p.executable = slashes(value(p.id + '-exe'));
      p.englishExecutable = slashes(value(p.id + '-en'));
      const args = this.parseField(p.id + '-args');
      if (!Array.isArray(args) || !args.every((a) => typeof a === 'string')) throw new Error(KELVO_ADMIN_TEXT.badArguments);
      p.arguments = args;
    });
    copy.upload = KelvoUploadView.collect();
    copy.pack = Object.assign(copy.pack || {}, KelvoPackView.collect());
    const news = this.parseField('admin-news');
    if (!Array.isArray(news)) throw new Error(KELVO_ADMIN_TEXT.badNews);
    copy.config.news = news;
    return copy;
  },
};

// Asks the administrator to confirm an action in the screen's own dialog;
// answers true only for the confirming button. Escape, the cancel button and
// closing the dialog otherwise answer false; the cancel button has the focus
// first.
function kelvoAdminConfirm({ title, text, confirm }) {
  const dialog = document.getElementById('admin-confirm');
  if (!dialog || dialog.open) return Promise.resolve(false);
  KelvoSelect.close();
  document.getElementById('admin-confirm-title').textContent = title;
  document.getElementById('admin-confirm-text').textContent = text;
  document.getElementById('admin-confirm-ok').textContent = confirm;
  return new Promise((resolve) => {
    // the answer is given in the press itself, not in the later close event
    let settled = false;
    const answer = (yes) => (ev) => {
      if (ev) ev.preventDefault();
      if (settled) return;
      settled = true;
      if (dialog.open) dialog.close();
      resolve(yes);
    };
    document.getElementById('admin-confirm-ok').onclick = answer(true);
    document.getElementById('admin-confirm-cancel').onclick = answer(false);
    dialog.addEventListener('close', answer(false), { once: true });
    dialog.showModal();
    document.getElementById('admin-confirm-cancel').focus();
  });
}
