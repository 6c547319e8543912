'use strict';
// Page core: the bridge to the application, start-up, state rendering, the
// busy switch, the progress view with its file log, and the player's home
// page controls and settings dialog.

const KELVO_PREVIEW_TEXT = 'Это просмотр интерфейса. Действие доступно в собранном EXE.';
const KELVO_FOLDER_TEXT = 'Выберите папку клиента в настройках';
const KELVO_LOG_LIMIT = 150;
// The application's own refusal of a speed limit, shown as well for an entry
// that is not a whole number and so cannot be sent.
const KELVO_SPEED_LIMIT_TEXT = 'Ограничение скорости: целое число МБ/с от 0 до 1000 (0 — без ограничения)';

// The bound application object, looked up once; without it the page is a preview.
const kelvoApp = (window.kelvo && window.kelvo.App) || null;
const kelvoEventsOn = window.kelvo && typeof window.kelvo.EventsOn === 'function' ? window.kelvo.EventsOn : null;

const kelvoPage = {
  state: null,
  startedAt: 0,
  working: null,
  logRows: 0,
};

const KELVO_BUSY_CONTROLS = [
  'full-update-btn', 'update-game-btn', 'play-btn', 'pack-start', 'upload-start', 'upload-save',
  'upload-test', 'upload-get-fingerprint', 'admin-export', 'admin-save', 'prepare-release',
  'admin-player-exe', 'workshop-save', 'workshop-build', 'workshop-reload', 'workshop-publish-settings',
  'workshop-publish-exe', 'workshop-root', 'refresh-source', 'launcher-update-btn',
];

const KELVO_FOLDER_INPUTS = { interlude: 'folder-it', classic: 'folder-classic' };
const KELVO_CLIENT_NAMES = { interlude: 'Interlude', classic: 'Classic' };

// The demonstration state of preview mode: what a new player launcher
// without a release source answers (generated/defaults.js), with the
// built-in news.
function kelvoDemoState(kind) {
  const state = JSON.parse(JSON.stringify(KELVO_DEFAULTS.state));
  state.kind = kind === 'admin' ? 'admin' : 'player';
  state.configured = false;
  state.busy = false;
  state.config.news = JSON.parse(JSON.stringify(KELVO_DEFAULT_NEWS.ru));
  return state;
}

// ---- text utilities ------------------------------------------------------

function kelvoErrorText(err) {
  if (err && typeof err === 'object' && err.message) return String(err.message);
  return String(err);
}

function kelvoFormatBytes(value) {
  const n = Number(value) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' ГБ';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' МБ';
  return Math.round(n / 1024) + ' КБ';
}

function kelvoSplitLines(text) {
  return String(text || '').split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');
}

function kelvoCopy(value) {
  return JSON.parse(JSON.stringify(value == null ? null : value));
}

// ---- bridge --------------------------------------------------------------

function kelvoCall(method, ...args) {
  if (!kelvoApp) return Promise.reject(new Error(KELVO_PREVIEW_TEXT));
  try {
    return Promise.resolve(kelvoApp[method](...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function kelvoNotify(text) {
  KelvoNotice.show(text);
}

// Handlers are written for the success path; a failure ends them at that step
// and is shown as a notification.
function kelvoHandler(fn) {
  return async function (ev) {
    try {
      await fn.call(this, ev);
    } catch (err) {
      kelvoNotify(kelvoErrorText(err));
    }
  };
}

function kelvoOn(el, type, fn) {
  if (el) el.addEventListener(type, kelvoHandler(fn));
}

function kelvoById(id) {
  return document.getElementById(id);
}

// ---- busy switch ---------------------------------------------------------

function kelvoSetBusy(on) {
  on = !!on;
  if (kelvoPage.state) kelvoPage.state.busy = on;
  document.body.classList.toggle('busy', on);
  KELVO_BUSY_CONTROLS.forEach((id) => {
    const el = kelvoById(id);
    if (el) el.disabled = on;
  });
  const quick = kelvoById('update-game-btn');
  const cancel = kelvoById('cancel-download-btn');
  if (quick) quick.hidden = on;
  if (cancel) {
    cancel.hidden = !on;
    cancel.disabled = !on;
  }
  const adminCancel = kelvoById('admin-cancel');
  if (adminCancel) adminCancel.disabled = !on;
  KelvoAdmin.busy(on);
  KelvoPackView.busy(on);
  KelvoWorkshop.busy(on);
}

// ---- progress view -------------------------------------------------------

function kelvoRatio(p) {
  const totalBytes = Number(p.totalBytes) || 0;
  const total = Number(p.total) || 0;
  let ratio = 0;
  if (totalBytes) ratio = ((Number(p.bytes) || 0) / totalBytes) * 100;
  else if (total) ratio = ((Number(p.done) || 0) / total) * 100;
  return Math.max(0, Math.min(100, ratio));
}

function kelvoSetText(id, text) {
  const el = kelvoById(id);
  if (el) el.textContent = text;
}

function kelvoLogRow(text, phase) {
  const list = kelvoById('file-list');
  if (!list) return;
  if (kelvoPage.logRows === 0) list.replaceChildren();
  const row = document.createElement('div');
  row.className = 'file-log-row';
  if (phase) row.dataset.phase = phase;
  row.textContent = text;
  list.appendChild(row);
  kelvoPage.logRows++;
  while (list.children.length > KELVO_LOG_LIMIT) list.firstElementChild.remove();
  list.scrollTop = list.scrollHeight;
}

function kelvoOnProgress(event) {
  const p = event && typeof event === 'object' ? event : {};
  const phase = String(p.phase || '');
  const admin = !!kelvoPage.state && kelvoPage.state.kind === 'admin';

  const splash = kelvoById('splash');
  if (!admin && splash && !splash.hidden && (phase === 'downloading' || phase === 'self-restart')) {
    const caption = splash.querySelector('.splash-caption');
    if (caption) {
      if (phase === 'self-restart') {
        caption.textContent = 'ПЕРЕЗАПУСК ЛАУНЧЕРА';
      } else {
        let text = 'ОБНОВЛЕНИЕ ЛАУНЧЕРА';
        const totalBytes = Number(p.totalBytes) || 0;
        if (totalBytes) text += ' · ' + Math.min(100, Math.floor(((Number(p.bytes) || 0) / totalBytes) * 100)) + '%';
        caption.textContent = text;
      }
    }
  }

  KelvoPackView.update(p);
  KelvoWorkshop.progress(p);

  if (phase === 'complete' && admin && kelvoApp) {
    kelvoCall('State').then((state) => {
      kelvoPage.state.admin = state.admin;
      KelvoAdmin.fill(state.admin);
      KelvoUploadView.fill(state.admin);
    }).catch(() => {});
  }

  const message = p.message ? String(p.message) : phase;
  const ratio = kelvoRatio(p);

  kelvoSetText('status-line', message);
  kelvoSetText('progress-percentage', Math.round(ratio) + '%');
  const bar = kelvoById('total-overall-progress');
  if (bar) bar.style.width = ratio + '%';
  const total = Number(p.total) || 0;
  kelvoSetText('downloaded-files-count', total ? (Number(p.done) || 0) + ' / ' + total : '—');
  kelvoSetText('current-speed', kelvoFormatBytes(p.speed || 0) + '/с');
  // Elapsed time only while an operation's start is known.
  if (kelvoPage.startedAt && (phase === 'checking' || phase === 'downloading')) {
    const seconds = Math.max(0, Math.round((Date.now() - kelvoPage.startedAt) / 1000)) + ' с';
    kelvoSetText(phase === 'checking' ? 'scan-time' : 'download-time', seconds);
  }

  kelvoSetText('admin-status', message);
  kelvoSetText('admin-file', p.file ? String(p.file) : '');
  const adminBar = kelvoById('admin-progress');
  if (adminBar) adminBar.value = ratio;

  if (!admin && (p.file || phase === 'error' || phase === 'complete' || phase === 'cancelled')) {
    kelvoLogRow(p.file ? p.file + ' — ' + message : message, phase);
  }

  if (phase === 'cancelled') kelvoNotify('Операция отменена. Установленные ранее файлы сохранены.');
  else if (phase === 'error') kelvoNotify(message);
}

// ---- state rendering -----------------------------------------------------

function kelvoRenderState() {
  const state = kelvoPage.state;
  if (!state || state.kind === 'admin') return;
  const config = state.config || {};
  applyInterfaceSettings(config.interface || KELVO_INTERFACE_DEFAULT);

  const settings = state.settings || {};
  const selected = settings.selected || '';
  const profile = (Array.isArray(config.profiles) ? config.profiles : []).find((p) => p && p.id === selected);
  document.querySelectorAll('.client-picker [data-profile]').forEach((btn) => {
    btn.classList.toggle('active', btn.dataset.profile === selected);
  });
  const label = document.querySelector('.updater-client-label');
  if (label) {
    const folder = (settings.folders || {})[selected];
    label.textContent = 'Updater для ' + (profile ? profile.name : selected) + ' клиента';
    label.title = 'Выбрать клиент · ' + (folder && String(folder).trim() ? folder : 'Папка не выбрана');
  }
  const status = kelvoById('status-line');
  if (status) {
    const table = KELVO_STRINGS[document.documentElement.lang] || KELVO_STRINGS.ru;
    status.textContent = state.message ? String(state.message) : table.pressStartUpdate;
  }
  document.body.dataset.client = selected;

  KelvoNewsPanel.render(state.configured ? (Array.isArray(config.news) ? config.news : []) : undefined);

  const update = kelvoById('launcher-update-btn');
  if (update) {
    const version = config.launcher && config.launcher.version ? String(config.launcher.version) : '';
    update.hidden = !(version && version !== state.version);
  }
}

// ---- settings dialog -----------------------------------------------------

function kelvoClearGuidance() {
  const dialog = kelvoById('settings');
  dialog.querySelectorAll('.folder-required').forEach((row) => row.classList.remove('folder-required'));
  dialog.querySelectorAll('.folder-hint').forEach((hint) => hint.remove());
  Object.values(KELVO_FOLDER_INPUTS).forEach((id) => {
    const input = kelvoById(id);
    input.removeAttribute('aria-invalid');
    input.removeAttribute('aria-describedby');
  });
}

function kelvoAddGuidance(client) {
  const input = kelvoById(KELVO_FOLDER_INPUTS[client]);
  if (!input) return;
  const row = input.closest('.path-row');
  row.classList.add('folder-required');
  const hint = document.createElement('p');
  hint.id = 'folder-choice-hint';
  hint.className = 'folder-hint';
  hint.textContent = 'Выберите папку клиента ' + KELVO_CLIENT_NAMES[client] + '.';
  row.after(hint);
  input.setAttribute('aria-invalid', 'true');
  input.setAttribute('aria-describedby', 'folder-choice-hint');
  const button = row.querySelector('[data-folder]');
  if (button) button.focus({ preventScroll: true });
  row.scrollIntoView({ block: 'nearest' });
}

function kelvoOpenSettings(client) {
  const working = kelvoCopy((kelvoPage.state && kelvoPage.state.settings) || {}) || {};
  if (!working.folders || typeof working.folders !== 'object') working.folders = {};
  kelvoPage.working = working;
  kelvoById('selected-client').value = working.selected || 'interlude';
  kelvoById('folder-it').value = working.folders.interlude || '';
  kelvoById('folder-classic').value = working.folders.classic || '';
  kelvoById('concurrency').value = working.concurrent == null ? '' : String(working.concurrent);
  kelvoById('speed-limit').value = working.speedLimit ? String(working.speedLimit) : '0';
  kelvoById('cache').checked = !!working.cache;
  kelvoById('client-language').value = working.language || 'ru';
  kelvoById('after-launch').value = working.afterLaunch || 'minimize';
  kelvoClearGuidance();
  KelvoSettings.open();
  if (client && KELVO_FOLDER_INPUTS[client]) kelvoAddGuidance(client);
}

function kelvoInitSettingsDialog() {
  KelvoSettings.init();
  KelvoSettings.onClosed = () => KelvoNotice.dialogClosed();
  const dialog = kelvoById('settings');

  dialog.querySelectorAll('[data-folder]').forEach((button) => {
    kelvoOn(button, 'click', async () => {
      const client = button.dataset.folder;
      const path = await kelvoCall('ChooseFolder');
      if (!path) return;
      kelvoPage.working.folders[client] = String(path);
      const input = kelvoById(KELVO_FOLDER_INPUTS[client]);
      input.value = String(path);
      if (input.closest('.path-row').classList.contains('folder-required')) kelvoClearGuidance();
    });
  });

  kelvoById('selected-client').addEventListener('change', kelvoClearGuidance);

  // Enter in a field saves, as the save button does. The form's own
  // submission would go through its first button, the header's close, and
  // drop the entries.
  dialog.querySelector('form').addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.isComposing || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    if (!(ev.target instanceof HTMLInputElement)) return;
    ev.preventDefault();
    kelvoById('save-settings').click();
  });

  kelvoOn(kelvoById('save-settings'), 'click', async () => {
    const working = kelvoPage.working;
    working.selected = kelvoById('selected-client').value;
    const count = kelvoById('concurrency').value.trim();
    working.concurrent = count === '' ? 0 : Number(count) || 0;
    // Empty is no limit; anything else must be a whole number.
    const limitField = kelvoById('speed-limit');
    const limitText = limitField.value.trim();
    const limit = limitText === '' ? 0 : Number(limitText);
    if (limitField.validity.badInput || !Number.isInteger(limit)) throw new Error(KELVO_SPEED_LIMIT_TEXT);
    if (limit) working.speedLimit = limit;
    else delete working.speedLimit;
    working.cache = kelvoById('cache').checked;
    working.language = kelvoById('client-language').value;
    working.afterLaunch = kelvoById('after-launch').value;
    await kelvoCall('SaveSettings', working);
    kelvoPage.state.settings = kelvoCopy(working);
    KelvoSettings.close();
    kelvoRenderState();
  });

  kelvoOn(kelvoById('clear-cache'), 'click', async () => {
    await kelvoCall('ClearCache');
    kelvoNotify('Кэш очищен');
  });

  kelvoOn(kelvoById('refresh-source'), 'click', async () => {
    await kelvoCall('Refresh');
    kelvoPage.state = await kelvoCall('State');
    kelvoRenderState();
    kelvoNotify('Настройки источника обновлены');
  });
}

// ---- home page -----------------------------------------------------------

async function kelvoStartCheck(mode) {
  const settings = kelvoPage.state.settings || {};
  const folder = (settings.folders || {})[settings.selected];
  if (!folder || !String(folder).trim()) {
    kelvoOpenSettings(settings.selected);
    kelvoNotify(KELVO_FOLDER_TEXT);
    return;
  }
  kelvoPage.startedAt = Date.now();
  kelvoSetBusy(true);
  kelvoPage.logRows = 0;
  try {
    await kelvoCall('StartUpdate', mode);
  } catch (err) {
    kelvoSetBusy(false);
    throw err;
  }
}

function kelvoBuildClientPicker() {
  const bar = document.querySelector('.bottom-bar');
  const label = document.querySelector('.updater-client-label');
  const picker = document.createElement('div');
  picker.className = 'client-picker';
  picker.hidden = true;
  [['interlude', 'Interlude'], ['classic', 'Classic']].forEach(([id, name]) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.profile = id;
    button.textContent = name;
    kelvoOn(button, 'click', async () => {
      const copy = kelvoCopy(kelvoPage.state.settings || {});
      copy.selected = id;
      if (kelvoApp) await kelvoCall('SaveSettings', copy);
      kelvoPage.state.settings = copy;
      setPicker(false);
      kelvoRenderState();
    });
    picker.appendChild(button);
  });
  bar.appendChild(picker);

  const setPicker = (open) => {
    picker.hidden = !open;
    label.setAttribute('aria-expanded', String(open));
  };
  label.removeAttribute('data-i18n');
  label.setAttribute('role', 'button');
  label.tabIndex = 0;
  label.setAttribute('aria-expanded', 'false');
  label.addEventListener('click', () => setPicker(picker.hidden));
  label.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      setPicker(picker.hidden);
    }
  });
  document.addEventListener('click', (ev) => {
    if (picker.hidden) return;
    if (picker.contains(ev.target) || label.contains(ev.target)) return;
    setPicker(false);
  });
}

function kelvoBuildPlayer() {
  kelvoById('player-app').hidden = false;
  kelvoById('admin-app').hidden = true;

  const open = (address) => kelvoCall('OpenURL', address).catch((err) => kelvoNotify(kelvoErrorText(err)));
  KelvoVisuals.buildMenu(open);
  KelvoVisuals.initSidebarToggle();
  KelvoVisuals.initSocial();
  KelvoVisuals.initCards(open);
  KelvoVisuals.initLogoTilt();
  document.querySelectorAll('.sidebar-brand-full').forEach((el) => { el.textContent = KELVO_VISUAL_CONFIG.site_name || el.textContent; });

  KelvoLanguage.initPicker();
  KelvoLanguage.apply(KelvoLanguage.stored());

  KelvoPanels.init();
  KelvoTooltips.init();

  const cancel = kelvoById('cancel-download-btn');
  cancel.title = 'Отменить проверку или загрузку';
  const settingsBtn = kelvoById('settings-btn-launcher');
  settingsBtn.setAttribute('role', 'button');
  settingsBtn.tabIndex = 0;
  settingsBtn.addEventListener('click', () => kelvoOpenSettings());
  settingsBtn.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      kelvoOpenSettings();
    }
  });

  const update = document.createElement('button');
  update.type = 'button';
  update.id = 'launcher-update-btn';
  update.className = 'self-update-link';
  update.hidden = true;
  update.innerHTML = '<i class="fa-solid fa-arrows-rotate"></i>';
  update.appendChild(document.createTextNode(' Обновить лаунчер'));
  document.querySelector('.top-bar-left').appendChild(update);

  const noFiles = document.querySelector('#file-list .no-files');
  if (noFiles) noFiles.id = 'status-line';

  const play = document.createElement('button');
  play.type = 'button';
  play.id = 'play-btn';
  play.className = 'menu__link jellyfish-btn btn-play';
  const playLabel = document.createElement('span');
  playLabel.className = 'btn-play__label';
  playLabel.setAttribute('data-i18n', 'startGame');
  const table = KELVO_STRINGS[document.documentElement.lang] || KELVO_STRINGS.ru;
  playLabel.textContent = table.startGame || 'Начать игру';
  play.appendChild(playLabel);
  kelvoById('launch-buttons-container').replaceChildren(play);

  kelvoById('full-update-btn').title = 'Полная проверка: скачать весь клиент или восстановить изменённые файлы';
  kelvoById('update-game-btn').title = 'Быстрая проверка: обновить только файлы патча';

  kelvoBuildClientPicker();

  kelvoOn(play, 'click', async () => {
    const answer = await kelvoCall('Launch');
    if (answer && answer.folderProfile) {
      kelvoOpenSettings(answer.folderProfile);
      kelvoNotify(answer.message || KELVO_FOLDER_TEXT);
    }
  });
  kelvoOn(kelvoById('full-update-btn'), 'click', () => kelvoStartCheck('full'));
  kelvoOn(kelvoById('update-game-btn'), 'click', () => kelvoStartCheck('patch'));
  kelvoOn(cancel, 'click', () => kelvoCall('Cancel'));
  // Busy goes on before the call: its "error" and "idle" may arrive before
  // its answer, and "idle" must be the last word.
  kelvoOn(update, 'click', async () => {
    kelvoPage.startedAt = Date.now();
    kelvoSetBusy(true);
    try {
      await kelvoCall('SelfUpdate');
    } catch (err) {
      kelvoSetBusy(false);
      throw err;
    }
  });
  kelvoOn(document.querySelector('.minimize-btn'), 'click', () => kelvoCall('WindowMinimize'));
  kelvoOn(document.querySelector('.close-btn'), 'click', () => kelvoCall('WindowClose'));

  kelvoInitSettingsDialog();
  kelvoRenderState();
}

// Builds the administrator screen and wires its actions; answers when the
// workshop page has read its first state.
function kelvoBuildAdmin() {
  const root = kelvoById('admin-app');
  KelvoAdmin.build(kelvoPage.state);
  KelvoPackView.init();
  KelvoAdmin.fill(kelvoPage.state.admin);
  KelvoUploadView.init();
  KelvoAdmin.linkLabels(root);
  KelvoSelect.upgrade(root);
  const workshop = KelvoWorkshop.init();
  KelvoTooltips.init([root]);

  kelvoOn(kelvoById('admin-minimize'), 'click', () => kelvoCall('WindowMinimize'));
  kelvoOn(kelvoById('admin-maximize'), 'click', () => kelvoCall('WindowToggleMaximize'));
  kelvoOn(kelvoById('admin-close'), 'click', () => kelvoCall('WindowClose'));

  root.querySelectorAll('[data-pick]').forEach((button) => {
    kelvoOn(button, 'click', async () => {
      const folder = await kelvoCall('ChooseFolder');
      if (folder) kelvoById(button.dataset.pick).value = String(folder);
    });
  });
  kelvoOn(kelvoById('pick-release'), 'click', async () => {
    const file = await kelvoCall('ChooseExe');
    if (file) kelvoById('release-exe').value = String(file);
  });

  kelvoOn(kelvoById('admin-save'), 'click', async () => {
    await kelvoSaveAdmin();
    kelvoNotify('Настройки сохранены');
  });
  kelvoOn(kelvoById('save-news'), 'click', async () => {
    await kelvoSaveAdmin();
    kelvoNotify('Новости сохранены. Экспортируйте конфиг для публикации.');
  });
  kelvoOn(kelvoById('admin-player-exe'), 'click', async () => {
    await kelvoSaveAdmin();
    const folder = await kelvoCall('ChooseFolder');
    if (!folder) return;
    kelvoSetBusy(true);
    try {
      const file = await kelvoCall('CreatePlayerExe', folder);
      kelvoAdminResult(['Готово: ' + file, 'Игрокам нужен только этот EXE. Адрес обновлений и открытый ключ уже внутри.', 'launcher.json остаётся на хостинге.']);
    } finally {
      kelvoSetBusy(false);
    }
  });
  kelvoOn(kelvoById('admin-export'), 'click', async () => {
    await kelvoSaveAdmin();
    const folder = await kelvoCall('ChooseFolder');
    if (!folder) return;
    const written = await kelvoCall('ExportConfig', folder);
    kelvoAdminResult(['Создано в ' + written, 'launcher.json — на хостинг.',
      'kelvo-bootstrap.json — совместимость со старым EXE; для нового нажмите «Сохранить EXE для игроков».',
      'Ключ администратора в публикацию не включён.']);
  });
  kelvoOn(kelvoById('prepare-release'), 'click', async () => {
    await kelvoSaveAdmin();
    await kelvoCall('PrepareLauncher', kelvoById('release-exe').value, kelvoById('release-output').value,
      kelvoById('release-url').value.trim(), kelvoById('release-version').value.trim());
    const state = await kelvoCall('State');
    kelvoPage.state = Object.assign(state, { busy: kelvoPage.state.busy });
    kelvoNotify('Новая версия подготовлена. Экспортируйте конфиг для публикации.');
  });

  // An operation of the pack console: busy goes on before the call, since
  // its events and "idle" may arrive before its answer.
  const operation = (kind, method) => async () => {
    await kelvoSaveAdmin();
    kelvoPage.startedAt = Date.now();
    KelvoPackView.start(kind);
    kelvoSetBusy(true);
    try {
      await kelvoCall(method);
    } catch (err) {
      KelvoPackView.error(err);
      kelvoSetBusy(false);
      throw err;
    }
  };
  kelvoOn(kelvoById('pack-start'), 'click', operation('pack', 'Pack'));
  kelvoOn(kelvoById('upload-start'), 'click', operation('upload', 'UploadPackage'));
  kelvoOn(kelvoById('admin-cancel'), 'click', () => kelvoCall('Cancel'));

  const card = KelvoUploadView;
  kelvoOn(kelvoById('upload-save'), 'click', async () => {
    await kelvoSaveAdmin();
    card.result('Профиль сохранён. Пароль хранится защищённым в Windows.');
  });
  kelvoOn(kelvoById('upload-test'), 'click', async () => {
    await kelvoSaveAdmin();
    kelvoSetBusy(true);
    card.result('Проверяем подключение…');
    try {
      card.result(String(await kelvoCall('TestUploadConnection')));
    } catch (err) {
      card.result(kelvoErrorText(err), true);
    } finally {
      kelvoSetBusy(false);
    }
  });
  kelvoOn(kelvoById('upload-get-fingerprint'), 'click', async () => {
    await kelvoSaveAdmin();
    kelvoSetBusy(true);
    card.result('Получаем отпечаток сервера…');
    try {
      const fingerprint = String(await kelvoCall('ProbeUploadFingerprint'));
      kelvoById('upload-fingerprint').value = fingerprint;
      card.store();
      card.result('Отпечаток получен. Сверьте его с панелью хостинга, затем нажмите «Сохранить профиль».');
    } catch (err) {
      card.result(kelvoErrorText(err), true);
    } finally {
      kelvoSetBusy(false);
    }
  });
  return workshop;
}

// The result box of the first page; it keeps the last result.
function kelvoAdminResult(lines) {
  const box = kelvoById('export-result');
  box.textContent = lines.join('\n');
  box.hidden = false;
}

// The save routine every administrator action runs first: the forms are read
// (a field that cannot be read stops here, before anything is sent), the
// record saved, and the stored settings read back; only the hosting card is
// refilled, the other forms keep what the administrator typed.
async function kelvoSaveAdmin() {
  const record = KelvoAdmin.collect(kelvoPage.state.admin);
  await kelvoCall('SaveAdmin', record);
  const state = await kelvoCall('State');
  kelvoPage.state.admin = state.admin;
  KelvoUploadView.fill(state.admin);
  return state.admin;
}

// Links never navigate the page; web addresses open in the system browser.
function kelvoInitLinks() {
  document.addEventListener('click', (ev) => {
    const link = ev.target.closest && ev.target.closest('a[href]');
    if (!link) return;
    ev.preventDefault();
    const raw = (link.getAttribute('href') || '').trim();
    if (!raw || raw.startsWith('#')) return;
    const address = link.href;
    let foreign = true;
    try {
      foreign = new URL(address).origin !== location.origin;
    } catch (e) {
      foreign = false;
    }
    if (address.startsWith('http') && foreign) {
      kelvoCall('OpenURL', address).catch((err) => kelvoNotify(kelvoErrorText(err)));
    }
  });
}

// ---- start-up ------------------------------------------------------------

async function kelvoStart() {
  const params = new URLSearchParams(location.search);
  const screen = params.get('screen') || '';
  const frameParam = Number(params.get('frame'));
  const frame = params.has('frame') && Number.isFinite(frameParam) ? frameParam : 1800;
  const splash = typeof KelvoSplash !== 'undefined' ? KelvoSplash : KelvoPlainSplash;
  const preview = kelvoApp ? null : kelvoDemoState(params.get('preview') === 'admin' ? 'admin' : 'player');
  let sourceError = '';
  let report = { loaded: [], failed: [] };

  KelvoNotice.init();
  kelvoInitLinks();

  const preparation = (async () => {
    kelvoPage.state = preview ? kelvoCopy(preview) : await kelvoCall('State');
    const admin = kelvoPage.state.kind === 'admin';
    let workshopRead = null;
    if (admin) {
      workshopRead = kelvoBuildAdmin();
      splash.stop();
      const el = kelvoById('splash');
      if (el) el.hidden = true;
    } else {
      kelvoBuildPlayer();
    }
    kelvoSetBusy(!!kelvoPage.state.busy);
    if (kelvoEventsOn) {
      kelvoEventsOn('progress', kelvoOnProgress);
      kelvoEventsOn('idle', () => kelvoSetBusy(false));
    }
    if (!admin && kelvoApp && kelvoPage.state.configured) {
      try {
        await kelvoCall('RefreshStartup');
        kelvoPage.state = await kelvoCall('State');
        kelvoRenderState();
        kelvoPage.startedAt = Date.now();
        const restarting = await kelvoCall('AutoUpdateStartup');
        if (restarting === true) await new Promise(() => {});
      } catch (err) {
        sourceError = kelvoErrorText(err);
      }
    }
    if (workshopRead) await workshopRead;
    report = await prepareInterfaceResources(kelvoById(admin ? 'admin-app' : 'player-app'));
  })();

  try {
    await Promise.all([
      preparation,
      splash.play({
        ready: preparation,
        skip: !!preview && preview.kind === 'admin',
        freeze: screen === 'splash' ? frame : undefined,
      }),
    ]);
  } catch (err) {
    try {
      splash.stop();
    } catch (e) {
      // the splash is hidden below either way
    }
    const el = kelvoById('splash');
    if (el) el.hidden = true;
    kelvoNotify('Ошибка запуска: ' + kelvoErrorText(err));
    document.body.dataset.startup = 'failed';
    return;
  }

  if (screen === 'splash') {
    document.body.dataset.startup = 'frozen';
    return;
  }
  const admin = kelvoPage.state.kind === 'admin';
  if (!admin && typeof KelvoScene !== 'undefined') KelvoScene.start();
  if (sourceError) {
    kelvoNotify('Не удалось проверить или установить обновление. Открыта текущая версия. ' + sourceError);
  } else if (report && report.failed && report.failed.length) {
    kelvoNotify('Не удалось загрузить часть изображений. Интерфейс доступен; проверьте источник ресурсов.');
  }
  if (screen === 'settings' && !admin) kelvoOpenSettings();
  document.body.dataset.startup = 'ready';
}

kelvoStart();
