'use strict';
// Workshop page of the administrator screen ("Лаунчер"): the workshop
// folder, the interface settings the player home page shows (server cards,
// their order, the sidebar's start state, menu and social links), the build
// of a new launcher version and the publications.

const KELVO_WORKSHOP_STATUSES = [['soon', 'Скоро'], ['start', 'Даты старта'], ['open', 'Открыт'], ['obt', 'ОБТ'], ['offline', 'Офлайн']];
const KELVO_WORKSHOP_LINKS = [
  ['account', 'Личный кабинет'], ['registration', 'Регистрация'], ['support', 'Поддержка'], ['streams', 'Стримы'],
  ['donate', 'Пополнить баланс'], ['telegram', 'Telegram'], ['discord', 'Discord'],
];
const KELVO_WORKSHOP_TEXT = {
  idle: 'Сохранение — на ПК. Публикация — на выбранный хостинг.',
  dirty: 'Есть несохранённые изменения.',
  loaded: 'Настройки прочитаны из рабочей папки.',
  saved: 'Настройки сохранены на ПК.',
  noBuild: 'Готовые EXE появятся в dist. Номер версии назначится автоматически.',
  unread: 'Рабочая папка не прочитана. Выберите её или перечитайте настройки.',
};

function kelvoWorkshopCard(n) {
  const statuses = KELVO_WORKSHOP_STATUSES.map(([v, t]) => `<option value="${v}">${t}</option>`).join('');
  return `
    <fieldset class="workshop-card" data-server-card="${n}">
      <legend>Сервер ${n}</legend>
      <div class="workshop-position">
        <button type="button" class="icon-btn" data-move="-1" aria-label="Переместить сервер ${n} влево"><i class="fa-solid fa-chevron-left" aria-hidden="true"></i></button>
        <span data-position>Позиция ${n}</span>
        <button type="button" class="icon-btn" data-move="1" aria-label="Переместить сервер ${n} вправо"><i class="fa-solid fa-chevron-right" aria-hidden="true"></i></button>
      </div>
      <label class="admin-check"><input type="checkbox" id="card-${n}-animated" data-field="animated"><span>Анимация обёртки</span></label>
      <div class="admin-field"><label for="card-${n}-name">Название</label>
        <input id="card-${n}-name" data-field="name" type="text" maxlength="60"></div>
      <div class="admin-row">
        <div class="admin-field"><label for="card-${n}-rate">Рейт</label>
          <input id="card-${n}-rate" data-field="rate" type="number" min="0" max="1000000"></div>
        <div class="admin-field"><label for="card-${n}-status">Статус</label>
          <select id="card-${n}-status" data-field="status">${statuses}</select></div>
      </div>
      <div class="admin-row">
        <div class="admin-field"><label for="card-${n}-startDate">Дата START</label>
          <input id="card-${n}-startDate" data-field="startDate" type="text" maxlength="30" placeholder="14.08.2026"></div>
        <div class="admin-field"><label for="card-${n}-obtDate">Дата OBT</label>
          <input id="card-${n}-obtDate" data-field="obtDate" type="text" maxlength="30" placeholder="12.08.2026"></div>
      </div>
      <div class="admin-field"><label for="card-${n}-url">Ссылка карточки</label>
        <input id="card-${n}-url" data-field="url" type="text" spellcheck="false" placeholder="https://…"></div>
    </fieldset>`;
}

const KelvoWorkshop = {
  state: null,
  dirty: false,
  active: false,
  isBusy: false,

  markup() {
    const links = KELVO_WORKSHOP_LINKS.map(([key, label]) => `
      <div class="admin-field"><label for="link-${key}">${label}</label>
        <input id="link-${key}" data-interface-link="${key}" type="text" spellcheck="false" placeholder="https://…"></div>`).join('');
    return `
      <div class="admin-heading"><h2>Лаунчер</h2>
        <p class="admin-note">Даты и ссылки публикуются без новой сборки. Изменения программы выпускаются одним действием.</p></div>
      <div class="workshop-page">
        <section class="admin-card workshop-release">
          <div class="workshop-folder">
            <button type="button" id="workshop-root" class="secondary-btn"><i class="fa-solid fa-folder-open" aria-hidden="true"></i> Рабочая папка</button>
            <code id="workshop-location"></code>
          </div>
          <div class="workshop-version">
            <div>
              <h3>Новая версия <span id="workshop-next" class="workshop-next">—</span></h3>
              <p id="workshop-last" class="admin-help">Проверяем рабочую папку…</p>
            </div>
            <div class="admin-actions">
              <button type="button" id="workshop-build" class="primary-btn" disabled>Собрать новую версию</button>
              <button type="button" id="workshop-publish-exe" class="secondary-btn" disabled>Опубликовать EXE</button>
              <button type="button" id="workshop-cancel" class="secondary-btn" hidden>Отменить</button>
            </div>
          </div>
          <div id="workshop-result" class="admin-result" role="status" hidden></div>
        </section>
        <section class="admin-card">
          <div class="admin-section-head"><h3>Карточки серверов</h3>
            <button type="button" id="workshop-reload" class="link-btn"><i class="fa-solid fa-rotate" aria-hidden="true"></i> Перечитать настройки</button></div>
          <p class="admin-help">Стрелки меняют порядок слева направо вместе с цветом, рейтами, датами и ссылками.</p>
          <div class="admin-field workshop-sidebar-field"><label for="workshop-sidebar">Левое меню при запуске апдейтера</label>
            <select id="workshop-sidebar"><option value="expanded">Развёрнуто</option><option value="collapsed">Свёрнуто</option></select></div>
          <div class="workshop-cards">${[1, 2, 3, 4].map(kelvoWorkshopCard).join('')}</div>
        </section>
        <section class="admin-card">
          <h3>Ссылки меню и социальных сетей</h3>
          <div class="workshop-links">${links}</div>
        </section>
        <div class="admin-actions workshop-save-row">
          <button type="button" id="workshop-save" class="primary-btn">Сохранить настройки</button>
          <button type="button" id="workshop-publish-settings" class="secondary-btn">Опубликовать настройки</button>
          <span id="workshop-dirty" class="workshop-dirty">${KELVO_WORKSHOP_TEXT.idle}</span>
        </div>
        <p class="admin-help">Хостинг выбирается на вкладке «Создать пакет». Публикация EXE сначала передаст программу, затем конфиг. При следующем запуске игрок получит новую версию автоматически.</p>
      </div>`;
  },

  page() {
    return document.querySelector('[data-page="workshop"]');
  },

  groups() {
    return Array.from(this.page().querySelectorAll('[data-server-card]'));
  },

  status(text) {
    document.getElementById('workshop-dirty').textContent = text;
  },

  markDirty(quiet) {
    this.dirty = true;
    if (!quiet) this.status(KELVO_WORKSHOP_TEXT.dirty);
  },

  result(text) {
    const box = document.getElementById('workshop-result');
    box.textContent = text;
    box.hidden = false;
  },

  init() {
    const page = this.page();
    page.addEventListener('input', (ev) => {
      const t = ev.target;
      if (t.matches('textarea, input:not([type="checkbox"])')) this.markDirty(false);
    });
    page.addEventListener('change', (ev) => {
      if (ev.target.matches('select, input[type="checkbox"]')) this.markDirty(true);
    });
    page.querySelectorAll('[data-move]').forEach((button) => {
      button.addEventListener('click', () => this.move(button));
    });
    kelvoOn(document.getElementById('workshop-root'), 'click', async () => {
      const folder = await kelvoCall('ChooseFolder');
      if (!folder) return;
      await kelvoCall('SetWorkshopRoot', folder);
      const state = await kelvoCall('State');
      kelvoPage.state.admin = state.admin;
      await this.load();
    });
    kelvoOn(document.getElementById('workshop-reload'), 'click', () => this.load());
    kelvoOn(document.getElementById('workshop-save'), 'click', async () => {
      await kelvoSaveAdmin();
      this.dirty = true;
      await this.saveWhenDirty();
      kelvoNotify('Даты и ссылки сохранены в backend/interface.json');
    });
    kelvoOn(document.getElementById('workshop-build'), 'click', async () => {
      await kelvoSaveAdmin();
      await this.saveWhenDirty();
      this.active = true;
      kelvoPage.startedAt = Date.now();
      kelvoSetBusy(true);
      this.result('Сборка идёт в фоне. Окно можно свернуть.');
      try {
        const release = await kelvoCall('BuildWorkshop');
        this.result('Готово: v' + release.version + '\n' + release.player + '\nОбе программы также сохранены в dist. Для выпуска игрокам нажмите «Опубликовать EXE».');
      } catch (err) {
        this.result(kelvoErrorText(err));
        kelvoNotify(kelvoErrorText(err));
      } finally {
        this.active = false;
        kelvoSetBusy(false);
        await this.load();
      }
    });
    const publish = (exe) => async () => {
      await kelvoSaveAdmin();
      await this.saveWhenDirty();
      this.active = true;
      kelvoPage.startedAt = Date.now();
      kelvoSetBusy(true);
      this.result(exe ? 'Публикуем новый EXE и конфиг…' : 'Публикуем даты и ссылки…');
      try {
        await kelvoCall('PublishWorkshop', exe);
      } catch (err) {
        // a refused publication never started: its "in progress" text goes
        this.result(kelvoErrorText(err));
        kelvoSetBusy(false);
        throw err;
      }
    };
    kelvoOn(document.getElementById('workshop-publish-settings'), 'click', publish(false));
    kelvoOn(document.getElementById('workshop-publish-exe'), 'click', publish(true));
    kelvoOn(document.getElementById('workshop-cancel'), 'click', () => kelvoCall('Cancel'));
    // until the first answer (or when it fails) the form shows the
    // built-in interface settings
    this.fillInterface(KELVO_INTERFACE_DEFAULT);
    return this.load();
  },

  async load() {
    try {
      const ws = await kelvoCall('GetWorkshop');
      this.state = ws || {};
      this.render();
    } catch (err) {
      this.result(kelvoErrorText(err));
      // without any answer yet the folder was not read: stop saying it is being checked
      if (!this.state) document.getElementById('workshop-last').textContent = KELVO_WORKSHOP_TEXT.unread;
    }
  },

  render() {
    const ws = this.state;
    document.getElementById('workshop-location').textContent = ws.available && ws.root ? ws.root + ' · backend/interface.json' : (ws.message || '');
    document.getElementById('workshop-next').textContent = ws.nextVersion ? 'v' + ws.nextVersion : '—';
    const latest = ws.latest || {};
    document.getElementById('workshop-last').textContent = latest.version ? 'Последняя сборка: v' + latest.version : KELVO_WORKSHOP_TEXT.noBuild;
    this.fillInterface(ws.interface || {});
    this.dirty = false;
    this.buttons();
    this.status(KELVO_WORKSHOP_TEXT.loaded);
  },

  // Cards, their order, the sidebar select and the links.
  fillInterface(iface) {
    (Array.isArray(iface.servers) ? iface.servers : []).forEach((card) => {
      const group = this.page().querySelector('[data-server-card="' + Number(card.id) + '"]');
      if (!group) return;
      group.querySelectorAll('[data-field]').forEach((field) => {
        const name = field.dataset.field;
        if (name === 'animated') field.checked = card.animated == null ? Number(card.id) === 2 : !!card.animated;
        else field.value = card[name] == null ? '' : String(card[name]);
      });
    });
    const order = Array.isArray(iface.serverOrder) && iface.serverOrder.length ? iface.serverOrder : [1, 2, 3, 4];
    const holder = this.page().querySelector('.workshop-cards');
    order.forEach((id) => {
      const group = holder.querySelector('[data-server-card="' + Number(id) + '"]');
      if (group) holder.appendChild(group);
    });
    document.getElementById('workshop-sidebar').value = iface.sidebarCollapsed ? 'collapsed' : 'expanded';
    const links = iface.links || {};
    this.page().querySelectorAll('[data-interface-link]').forEach((field) => {
      const v = links[field.dataset.interfaceLink];
      field.value = v == null ? '' : String(v);
    });
    this.renumber();
    KelvoSelect.refresh();
  },

  buttons() {
    const ws = this.state || {};
    const busy = this.isBusy;
    document.getElementById('workshop-build').disabled = busy || !ws.available;
    document.getElementById('workshop-publish-exe').disabled = busy || !(ws.latest && ws.latest.player);
    document.getElementById('workshop-cancel').hidden = !(busy && this.active);
  },

  renumber() {
    const groups = this.groups();
    groups.forEach((group, i) => {
      group.querySelector('[data-position]').textContent = 'Позиция ' + (i + 1);
      group.querySelector('[data-move="-1"]').disabled = this.isBusy || i === 0;
      group.querySelector('[data-move="1"]').disabled = this.isBusy || i === groups.length - 1;
    });
  },

  move(button) {
    if (this.isBusy) return;
    const group = button.closest('[data-server-card]');
    const direction = Number(button.dataset.move);
    const neighbour = direction < 0 ? group.previousElementSibling : group.nextElementSibling;
    if (!neighbour || !neighbour.matches('[data-server-card]')) return;
    if (direction < 0) neighbour.before(group);
    else neighbour.after(group);
    this.markDirty(false);
    this.renumber();
    // at either end the pressed arrow turns off: the focus goes to the
    // group's other arrow instead of falling to the page
    const other = group.querySelector('[data-move="' + -direction + '"]');
    if (!button.disabled) button.focus();
    else if (!other.disabled) other.focus();
  },

  collect() {
    const groups = this.groups();
    const text = (group, name) => group.querySelector('[data-field="' + name + '"]').value.trim();
    const links = {};
    this.page().querySelectorAll('[data-interface-link]').forEach((field) => {
      links[field.dataset.interfaceLink] = field.value.trim();
    });
    return {
      serverOrder: groups.map((g) => Number(g.dataset.serverCard)),
      sidebarCollapsed: document.getElementById('workshop-sidebar').value === 'collapsed',
      servers: groups.map((g) => ({
        id: Number(g.dataset.serverCard),
        animated: g.querySelector('[data-field="animated"]').checked,
        name: text(g, 'name'),
        rate: Number(text(g, 'rate')) || 0,
        status: g.querySelector('[data-field="status"]').value,
        startDate: text(g, 'startDate'),
        obtDate: text(g, 'obtDate'),
        url: text(g, 'url'),
      })),
      links,
    };
  },

  async saveWhenDirty() {
    if (!this.dirty) return;
    await kelvoCall('SaveInterface', this.collect());
    this.dirty = false;
    const state = await kelvoCall('State');
    kelvoPage.state.admin = state.admin;
    this.status(KELVO_WORKSHOP_TEXT.saved);
  },

  progress(p) {
    if (!this.active || !p) return;
    const phase = String(p.phase || '');
    let text = p.message ? String(p.message) : phase;
    const totalBytes = Number(p.totalBytes) || 0;
    if (totalBytes > 0) text += ' · ' + Math.floor(((Number(p.bytes) || 0) / totalBytes) * 100) + '%';
    this.result(text);
    if (phase === 'complete' || phase === 'error' || phase === 'cancelled') {
      this.active = false;
      document.getElementById('workshop-cancel').hidden = true;
    }
  },

  busy(on) {
    this.isBusy = !!on;
    if (!on) this.active = false;
    const page = this.page();
    if (!page) return;
    page.querySelectorAll('input, select, textarea').forEach((el) => { el.disabled = this.isBusy; });
    this.buttons();
    KelvoSelect.refresh();
    this.renumber();
  },
};
