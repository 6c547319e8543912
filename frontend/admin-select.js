'use strict';
// Administrator screen frame and the custom select control. The frame holds
// the header, the tabs, the first page and the status footer; the remaining
// pages are filled by their own scripts.

const KelvoSelect = {
  upgrade() {},
  refresh() {},
  close() {},
};

const KELVO_ADMIN_TABS = [
  ['sources', 'Клиенты и адреса'],
  ['pack', 'Создать пакет'],
  ['news', 'Новости'],
  ['workshop', 'Лаунчер'],
];

const KelvoAdmin = {
  build(state) {
    const app = document.getElementById('admin-app');
    document.getElementById('player-app').hidden = true;
    app.hidden = false;
    app.innerHTML = `
      <header class="admin-top">
        <div class="admin-title"><strong>KELVO</strong><span>УПРАВЛЕНИЕ ОБНОВЛЕНИЯМИ</span></div>
        <div class="admin-window">
          <button type="button" id="admin-minimize" aria-label="Свернуть" title="Свернуть"><i class="fa-solid fa-minus"></i></button>
          <button type="button" id="admin-maximize" aria-label="Развернуть / восстановить" title="Развернуть / восстановить"><i class="fa-regular fa-square"></i></button>
          <button type="button" id="admin-close" aria-label="Закрыть" title="Закрыть"><i class="fa-solid fa-xmark"></i></button>
        </div>
      </header>
      <nav class="admin-tabs"></nav>
      <div class="admin-pages"></div>
      <footer class="admin-status">
        <span id="admin-status"></span>
        <progress id="admin-progress" max="100" value="0"></progress>
        <span id="admin-file">Файлы на хостинге пока не менялись</span>
      </footer>`;
    const tabs = app.querySelector('.admin-tabs');
    const pages = app.querySelector('.admin-pages');
    KELVO_ADMIN_TABS.forEach(([id, label], i) => {
      const tab = document.createElement('button');
      tab.type = 'button';
      tab.dataset.tab = id;
      tab.textContent = label;
      tab.classList.toggle('active', i === 0);
      tabs.appendChild(tab);
      const page = document.createElement('section');
      page.className = 'admin-page';
      page.dataset.page = id;
      page.hidden = i !== 0;
      pages.appendChild(page);
      tab.addEventListener('click', () => {
        tabs.querySelectorAll('button').forEach((b) => b.classList.toggle('active', b === tab));
        pages.querySelectorAll('.admin-page').forEach((p) => { p.hidden = p.dataset.page !== id; });
      });
    });
    pages.querySelector('[data-page="sources"]').innerHTML = `
      <h2>Источники обновлений</h2>
      <p class="admin-note">Адреса HTTPS указываются для вашего хостинга. Выгрузка на хостинг настраивается на вкладке «Создать пакет».</p>
      <label class="admin-field"><span>Адрес launcher.json на хостинге</span>
        <input id="config-url" type="text" placeholder="https://ваш-домен/updates/launcher.json"></label>
      <div class="admin-actions"><button type="button" id="admin-save" class="primary-btn">Сохранить настройки</button></div>`;
    document.getElementById('admin-status').textContent = 'Готов к работе · Kelvo Admin ' + (state.version || '');
    this.fill(state.admin);
  },

  fill(admin) {
    const url = document.getElementById('config-url');
    if (url && admin) url.value = admin.configUrl || '';
  },

  // Builds the record the save routine sends, from the page's admin settings
  // and the fields this screen shows.
  collect(admin) {
    const copy = JSON.parse(JSON.stringify(admin || {}));
    const url = document.getElementById('config-url');
    if (url) copy.configUrl = url.value.trim();
    return copy;
  },
};
