'use strict';
// The administration screen against the in-page stand-in application: the
// custom select's keyboard and placement rules, the compression notes, the
// pack console and its cancel, the hosting card's editing rules and the
// question before a deletion, the forms' lock while an operation runs, the
// workshop page's card order and publication flow, and screenshots of every
// tab idle and busy.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const k = require('./support.cjs');

const VIEW = { width: 1440, height: 900 };

function adminState(changes = {}) {
  const profiles = [
    { id: 'interlude', name: 'Interlude', executable: 'system/l2.exe', englishExecutable: '', arguments: [], patchUrl: 'https://updates.kelvo.test/interlude/patch.manifest.json', fullUrl: '' },
    { id: 'classic', name: 'Classic', executable: 'system_ru/l2.exe', englishExecutable: 'system_en/l2.exe', arguments: ['-window'], patchUrl: '', fullUrl: '' },
  ];
  const admin = {
    configUrl: 'https://updates.kelvo.test/launcher.json',
    config: { schema: 1, profiles, news: [{ title: 'Открытие сервера', text: 'Старт в пятницу', url: 'https://kelvo.test/news/1', date: '15.12.2026' }], launcher: { version: '', url: '', sha256: '', size: 0 } },
    pack: { compression: 'zstd-balanced', reuseArchives: true, source: '/data/patch-src', output: '/data/packages', profile: 'interlude', kind: 'patch', version: '2026.12.15', bases: [], exclude: ['*.log', '*.tmp'], preserve: ['system/Option.ini'] },
    upload: { afterPack: false, includeConfig: true, selected: 'p1', servers: [{ id: 'p1', name: 'Основной', protocol: 'sftp', host: 'files.kelvo.test', port: 22, username: 'deploy', hasPassword: true, remoteRoot: '/public_html/updates', publicUrl: 'https://files.kelvo.test/updates/', fingerprint: 'SHA256:q0Yw0m3xQ1Vq4u0i0m1Yg7N6bq9h7o3b0u0H2c2gq5s' }] },
  };
  return Object.assign(k.playerState({ kind: 'admin', message: '', admin }), changes);
}

const WORKSHOP = {
  available: true,
  root: '/work/kelvo-launcher',
  nextVersion: '0.1.17',
  interface: {
    servers: [
      { id: 1, name: 'Aurora', rate: 20, status: 'soon', startDate: '', obtDate: '', url: '' },
      { id: 2, name: 'Borealis', rate: 101, status: 'start', startDate: '14.08.2026', obtDate: '12.08.2026', url: 'https://kelvo.test/borealis' },
      { id: 3, name: 'Cinder', rate: 1200, status: 'open', startDate: '', obtDate: '', url: '' },
      { id: 4, name: 'Drift', rate: 100, status: 'offline', startDate: '', obtDate: '', url: '', animated: true },
    ],
    links: { account: 'https://kelvo.test/account', telegram: 'https://t.me/kelvo' },
    serverOrder: [1, 2, 3, 4],
    sidebarCollapsed: true,
  },
  latest: { version: '0.1.16', player: '/work/kelvo-launcher/dist/Kelvo Updater.exe' },
  message: '',
};

let server;
let browser;
before(async () => {
  server = await k.startServer();
  browser = await k.launchBrowser();
});
after(async () => {
  await browser.close();
  await server.close();
});

function open(answers = {}, state = adminState()) {
  return k.openPage(browser, server.base, { viewport: VIEW, bridge: { state, answers: Object.assign({ GetWorkshop: { result: WORKSHOP } }, answers) } });
}

// Adds a labelled select to the given place on the screen and upgrades it.
function addSelect(page, style, opts = {}) {
  return page.evaluate(([style, opts]) => {
    const box = document.createElement('div');
    box.className = 'admin-field';
    box.id = 'probe-box';
    box.style.cssText = style;
    box.innerHTML = '<label for="probe">Проба</label><select id="probe">' +
      '<option value="a" disabled>Альфа</option><option value="b">Бета</option><option value="g" selected>Гамма</option>' +
      '<option value="ze">zeta</option><option value="zs">zsh</option><option value="d" disabled>Дельта</option></select>';
    (opts.into ? document.querySelector(opts.into) : document.getElementById('admin-app')).appendChild(box);
    window.__probeEvents = [];
    const select = box.querySelector('select');
    ['input', 'change'].forEach((t) => select.addEventListener(t, () => window.__probeEvents.push(t + ':' + select.value)));
    KelvoSelect.upgrade(box);
  }, [style, opts]);
}

const popupState = (page) => page.evaluate(() => {
  const popup = document.getElementById('admin-select-popup');
  const trigger = document.getElementById('probe-trigger');
  // a list fading out after a choice counts as closed
  const shown = !popup.hidden && !popup.classList.contains('closing');
  const active = shown ? popup.querySelector('.kelvo-select-option.active') : null;
  return {
    open: shown,
    expanded: trigger.getAttribute('aria-expanded'),
    active: active ? active.textContent : null,
    descendant: trigger.getAttribute('aria-activedescendant'),
    activeId: active ? active.id : null,
    value: document.getElementById('probe').value,
    shown: trigger.querySelector('.kelvo-select-value').textContent,
    focused: document.activeElement === trigger,
    events: window.__probeEvents.slice(),
  };
});

test('custom select: keyboard rules, type-ahead and change events', async () => {
  const page = await open();
  await addSelect(page, 'position:fixed; left:300px; top:200px; width:260px; z-index:30');
  assert.equal(await page.getAttribute('#probe-trigger', 'aria-labelledby'), 'probe-label probe-value');
  assert.equal(await page.getAttribute('#probe', 'aria-hidden'), 'true');
  await page.click('label[for="probe"]');
  let s = await popupState(page);
  assert.equal(s.focused, true, 'the label focuses the trigger');
  assert.equal(s.shown, 'Гамма');

  // [key, open, highlighted option] in sequence
  const steps = [
    ['ArrowDown', true, 'Гамма'],
    ['Home', true, 'Бета'],
    ['ArrowUp', true, 'zsh'],
    ['ArrowDown', true, 'Бета'],
    ['End', true, 'zsh'],
    ['ArrowDown', true, 'Бета'],
    ['Escape', false, null],
    ['End', true, 'Гамма'],
    ['Tab', false, null],
  ];
  for (const [key, isOpen, active] of steps) {
    if (key !== 'Tab') await page.focus('#probe-trigger');
    await page.keyboard.press(key);
    s = await popupState(page);
    assert.equal(s.open, isOpen, key);
    assert.equal(s.expanded, String(isOpen), key);
    assert.equal(s.active, isOpen ? active : null, key);
    if (isOpen) assert.equal(s.descendant, s.activeId, key);
  }
  assert.deepEqual(s.events, [], 'nothing chosen yet');

  // type-ahead: "z" then "s" within 700 ms finds "zsh"; after a pause "z" starts anew
  await page.focus('#probe-trigger');
  await page.keyboard.press('z');
  await page.keyboard.press('s');
  s = await popupState(page);
  assert.equal(s.open, true, 'a printable key opens the list');
  assert.equal(s.active, 'zsh');
  await page.waitForTimeout(800);
  await page.keyboard.press('z');
  assert.equal((await popupState(page)).active, 'zeta');
  await page.keyboard.press('Enter');
  s = await popupState(page);
  assert.equal(s.open, false);
  assert.equal(s.value, 'ze');
  assert.equal(s.shown, 'zeta');
  assert.equal(s.focused, true, 'focus returns to the trigger');
  assert.deepEqual(s.events, ['input:ze', 'change:ze']);

  // Space opens and chooses; choosing the selected option again sends nothing
  await page.keyboard.press(' ');
  assert.equal((await popupState(page)).active, 'zeta');
  await page.keyboard.press(' ');
  s = await popupState(page);
  assert.equal(s.open, false);
  assert.deepEqual(s.events, ['input:ze', 'change:ze']);

  // type-ahead ignores keys pressed with Ctrl or Meta only; Alt types
  await page.waitForTimeout(800);
  await page.focus('#probe-trigger');
  for (const chord of ['Control+z', 'Meta+z']) {
    await page.keyboard.press(chord);
    assert.equal((await popupState(page)).open, false, chord);
  }
  await page.keyboard.press('Alt+z');
  s = await popupState(page);
  assert.equal(s.open, true, 'Alt+z opens the list');
  assert.equal(s.active, 'zeta');
  await page.keyboard.press('Escape');

  // a click on a disabled option is ignored; a click on an enabled one chooses
  await page.click('#probe-trigger');
  await page.click('#admin-select-option-5', { force: true });
  assert.equal((await popupState(page)).open, true);
  await page.click('#admin-select-option-1');
  s = await popupState(page);
  assert.equal(s.value, 'b');
  assert.deepEqual(s.events, ['input:ze', 'change:ze', 'input:b', 'change:b']);

  // a disabled select, directly or through its field group, cannot open
  await page.evaluate(() => { document.getElementById('probe').disabled = true; });
  await page.waitForFunction(() => document.getElementById('probe-trigger').disabled);
  await page.evaluate(() => {
    document.getElementById('probe').disabled = false;
    const group = document.getElementById('pack-settings');
    group.disabled = true;
  });
  assert.equal(await page.evaluate(() => document.getElementById('pack-compression-trigger').disabled), true);
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('custom select: placement above near the bottom, inside the window, and closing', async () => {
  const page = await open();
  const rects = () => page.evaluate(() => {
    const r = (el) => el.getBoundingClientRect().toJSON();
    return { popup: r(document.getElementById('admin-select-popup')), trigger: r(document.getElementById('probe-trigger')), width: innerWidth, height: innerHeight };
  });
  const placements = [
    ['near the bottom: above', 'position:fixed; left:200px; bottom:30px; width:240px; z-index:30', (p, t) => Math.abs(p.bottom - (t.top - 5)) < 1],
    ['near the top: below', 'position:fixed; left:200px; top:150px; width:240px; z-index:30', (p, t) => Math.abs(p.top - (t.bottom + 5)) < 1],
    ['right edge: kept 8 px inside', 'position:fixed; right:0; top:150px; width:120px; z-index:30', (p, t, w) => Math.abs(p.right - (w - 8)) < 1 && p.width === 180],
  ];
  for (const [name, style, ok] of placements) {
    await page.evaluate(() => { const b = document.getElementById('probe-box'); if (b) b.remove(); });
    await addSelect(page, style);
    await page.click('#probe-trigger');
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    const { popup, trigger, width } = await rects();
    assert.ok(ok(popup, trigger, width), name + ': ' + JSON.stringify({ popup, trigger }));
    await page.keyboard.press('Escape');
  }

  // outside press, window resize and page scroll close the list
  await page.evaluate(() => document.getElementById('probe-box').remove());
  await addSelect(page, '', { into: '[data-page="sources"] .admin-grid' });
  const isOpen = () => page.evaluate(() => !document.getElementById('admin-select-popup').hidden);
  await page.click('#probe-trigger');
  assert.equal(await isOpen(), true);
  await page.mouse.click(700, 120);
  assert.equal(await isOpen(), false, 'outside press');
  await page.click('#probe-trigger');
  await page.setViewportSize({ width: 1400, height: 880 });
  await page.waitForFunction(() => document.getElementById('admin-select-popup').hidden);
  await page.click('#probe-trigger');
  await page.evaluate(() => { document.getElementById('admin-app').scrollTop += 40; });
  await page.waitForFunction(() => document.getElementById('admin-select-popup').hidden);
  // a press inside the list keeps the focus on the trigger: the button is
  // held down on an option, then released there, which chooses it
  await page.click('#probe-trigger');
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  const box = await page.locator('#admin-select-option-1').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'probe-trigger', 'while pressed');
  assert.equal(await isOpen(), true);
  await page.mouse.up();
  assert.equal(await page.inputValue('#probe'), 'b');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'probe-trigger', 'after the choice');
  await page.context().close();
});

test('compression notes follow the chosen preset; an unknown stored value reads as gzip-1', async () => {
  const state = adminState();
  state.admin.pack.compression = 'lz4-9';
  const page = await open({}, state);
  await page.click('[data-tab="pack"]');
  const note = () => page.evaluate(() => ['pack-preset-tag', 'pack-compression-description', 'pack-compatibility'].map((id) => document.getElementById(id).textContent));
  let [tag, description, compat] = await note();
  assert.equal(tag, 'СОВМЕСТИМОСТЬ');
  assert.match(description, /^Быстрое сжатие для прежних версий Kelvo Updater/);
  assert.match(compat, /^Gzip совместим/);
  const cases = [
    ['Gzip · уровень 6', 'СОВМЕСТИМОСТЬ', /^Умеренное сжатие Gzip/, /^Gzip совместим/],
    ['Zstandard · максимальное', 'ДОЛГАЯ СБОРКА', /^Минимальный размер среди режимов Zstandard/, /^Для Zstandard игрокам нужен Kelvo Updater 0\.1\.9/],
    ['Zstandard · быстрое', 'БЫСТРАЯ СБОРКА', /^Подходит для частых тестовых сборок/, /^Для Zstandard/],
  ];
  for (const [option, wantTag, wantDescription, wantCompat] of cases) {
    await page.click('#pack-compression-trigger');
    await page.click('#admin-select-popup .kelvo-select-option:text-is("' + option + '")');
    [tag, description, compat] = await note();
    assert.equal(tag, wantTag, option);
    assert.match(description, wantDescription, option);
    assert.match(compat, wantCompat, option);
  }
  await page.context().close();
});

test('pack console: counters, badges, upload switch-over, terminal events and busy lock', async () => {
  const page = await open({ Pack: { hold: true } });
  await page.click('[data-tab="pack"]');
  await page.check('#upload-after', { force: true });
  assert.equal(await page.textContent('#pack-start'), 'Собрать и выгрузить');
  await page.click('#pack-start');
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'Pack'));
  assert.equal(await page.textContent('#pack-phase'), 'Подготовка');
  assert.equal(await page.evaluate(() => document.getElementById('pack-settings').disabled), true);
  assert.equal(await page.isDisabled('#upload-after'), true);
  assert.equal(await page.isDisabled('#pack-profile-trigger'), true);
  assert.equal(await page.isEnabled('#admin-cancel'), true);

  const view = () => page.evaluate(() => ({
    title: document.getElementById('pack-operation-title').textContent,
    badge: document.getElementById('pack-phase').textContent,
    phase: document.getElementById('pack-phase').dataset.phase,
    done: document.getElementById('pack-done').textContent,
    percent: document.getElementById('pack-percent').textContent,
    bar: document.getElementById('pack-progress').value,
    current: document.getElementById('pack-current').textContent,
    last: (document.querySelector('#pack-log .pack-log-row:last-child span') || {}).textContent,
  }));
  // event, then what the console shows
  const steps = [
    [{ phase: 'packing', message: 'Сжатие', file: 'system/l2.exe', done: 3, total: 10 }, { title: 'Сборка на ПК', badge: 'Идёт сборка', done: '3 / 10', percent: '30%', bar: 30, current: 'system/l2.exe', last: 'system/l2.exe — Сжатие' }],
    [{ phase: 'packing', message: 'Сжатие', done: 12, total: 10 }, { done: '10 / 10', percent: '100%', current: 'Сжатие', last: 'Сжатие' }],
    [{ phase: 'packing', message: 'Подпись', total: 0 }, { done: '10 / 10', percent: '100%', current: 'Подпись' }],
    [{ phase: 'packed', message: 'Пакет сохранён на ПК' }, { title: 'Сборка на ПК', badge: 'Пакет сохранён' }],
    [{ phase: 'upload-connecting', message: 'Подключение к Основной' }, { title: 'Выгрузка на хостинг', badge: 'Подключение' }],
    [{ phase: 'uploading', file: 'interlude/objects/ab.zst', bytes: 1, totalBytes: 4, done: 1, total: 2 }, { badge: 'Идёт выгрузка', done: '1 / 2', percent: '25%', last: 'interlude/objects/ab.zst — uploading' }],
    [{ phase: 'complete', message: 'Пакет выгружен', done: 2, total: 2 }, { title: 'Выгрузка на хостинг', badge: 'Выгружено', phase: 'complete', percent: '100%' }],
    [{ phase: 'packing', message: 'поздний отчёт', done: 1, total: 5 }, { badge: 'Выгружено', percent: '100%', last: 'Пакет выгружен' }],
  ];
  for (const [event, want] of steps) {
    await k.emit(page, 'progress', event);
    const got = await view();
    for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, event.phase + ' ' + key);
  }
  assert.equal(await page.locator("#pack-log .pack-log-row").count(), 8, 'the late event after "complete" is not logged');
  assert.match(await page.textContent('#pack-log .pack-log-row time'), /^\d\d:\d\d:\d\d$/);
  await k.emit(page, 'idle');
  assert.equal(await page.evaluate(() => document.getElementById('pack-settings').disabled), false);
  assert.equal(await page.isDisabled('#admin-cancel'), true);

  // a start refused at once: the console shows the build error, busy goes off
  await k.answer(page, 'Pack', { error: 'Операция уже выполняется' });
  await page.click('#pack-start');
  assert.equal(await k.toastText(page), 'Операция уже выполняется');
  assert.equal(await page.textContent('#pack-phase'), 'Ошибка сборки');
  assert.equal(await page.textContent('#pack-operation-title'), 'Сборка на ПК');
  assert.equal(await page.isEnabled('#pack-start'), true);
  await page.click('#pack-log-clear');
  assert.equal(await page.textContent('#pack-log'), 'Здесь появятся обработанные файлы и результат сборки.');
  await page.context().close();
});

// Presses "Удалить" in the hosting card and answers its confirmation.
async function deleteProfile(page, confirm) {
  await page.click('#upload-delete');
  await page.waitForSelector('#admin-confirm[open]');
  await page.click(confirm ? '#admin-confirm-ok' : '#admin-confirm-cancel');
  await page.waitForSelector('#admin-confirm', { state: 'hidden' });
}

test('hosting card: empty list, new profiles, protocol and port rules, password display', async () => {
  const state = adminState();
  state.admin.upload = { afterPack: false, includeConfig: false, selected: '', servers: [] };
  const page = await open({}, state);
  await page.click('[data-tab="pack"]');
  assert.equal(await page.textContent('#upload-profile-trigger .kelvo-select-value'), 'Хостинг не добавлен');
  assert.equal(await page.isDisabled('#upload-profile-trigger'), true);
  assert.equal(await page.isDisabled('#upload-delete'), true);
  assert.equal(await page.isVisible('#upload-empty'), true);
  assert.equal(await page.isVisible('#upload-fields'), false);
  const includeConfig = page.getByText('Также выгружать launcher.json');
  assert.equal(await includeConfig.isVisible(), false, 'no profile, no launcher.json switch');

  await page.click('#upload-add');
  assert.equal(await includeConfig.isVisible(), true);
  assert.equal(await page.isChecked('#upload-include-config'), false);
  await page.fill('#upload-host', ' ftp.kelvo.test ');
  await page.click('#upload-add');
  const names = await page.evaluate(() => Array.from(document.getElementById('upload-profile').options, (o) => o.text));
  assert.deepEqual(names, ['Хостинг 1', 'Хостинг 2']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'upload-name');
  const fields = () => page.evaluate(() => ['upload-protocol', 'upload-port', 'upload-remote-root'].map((id) => document.getElementById(id).value)
    .concat([!document.getElementById('upload-fingerprint-row').hidden, document.getElementById('upload-protocol-hint').textContent]));
  assert.deepEqual((await fields()).slice(0, 4), ['ftps', '21', '/public_html/updates', false]);

  const choose = async (text) => {
    await page.click('#upload-protocol-trigger');
    await page.click('#admin-select-popup .kelvo-select-option:text-is("' + text + '")');
  };
  await choose('SFTP (SSH)');
  assert.deepEqual(await fields(), ['sftp', '22', '/public_html/updates', true, 'SFTP использует SSH и проверяет сохранённый отпечаток сервера.']);
  await choose('FTP');
  assert.deepEqual(await fields(), ['ftp', '21', '/public_html/updates', false, 'FTP передаёт пароль без шифрования. Если хостинг поддерживает FTPS или SFTP, выберите его.']);
  await page.fill('#upload-port', '2121');
  await choose('SFTP (SSH)');
  assert.equal((await fields())[1], '2121', 'a custom port stays');

  // the password field is masked again on every render
  await page.fill('#upload-password', 'typed');
  assert.equal(await page.isChecked('#upload-only-new'), true, 'a new profile sends only new archives');
  await page.uncheck('#upload-only-new', { force: true });
  await page.click('#upload-show-password');
  assert.equal(await page.getAttribute('#upload-password', 'type'), 'text');
  assert.equal(await page.textContent('#upload-show-password'), 'Скрыть');
  assert.equal(await page.getAttribute('#upload-show-password', 'aria-pressed'), 'true');

  // switching back to the first profile keeps the second one's edits in the working list
  await page.click('#upload-profile-trigger');
  await page.click('#admin-select-option-0');
  assert.equal(await page.inputValue('#upload-host'), 'ftp.kelvo.test');
  assert.equal(await page.getAttribute('#upload-password', 'type'), 'password');
  const collected = await page.evaluate(() => KelvoUploadView.collect());
  assert.equal(collected.servers[1].port, 2121);
  assert.equal(collected.servers[1].password, 'typed');
  assert.equal(collected.servers[1].protocol, 'sftp');
  assert.deepEqual(collected.servers.map((s) => s.onlyNewArchives), [true, false]);
  assert.notEqual(collected.servers[0].id, collected.servers[1].id);
  assert.match(collected.servers[0].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  await deleteProfile(page, true);
  assert.equal(await page.inputValue('#upload-name'), 'Хостинг 2');
  await deleteProfile(page, true);
  assert.equal(await page.isVisible('#upload-empty'), true);
  assert.equal(await includeConfig.isVisible(), false);
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('workshop page: state, card order, dirty flag, saving and publishing', async () => {
  const page = await open({ SaveInterface: { result: null }, PublishWorkshop: { hold: true } });
  await page.click('[data-tab="workshop"]');
  assert.equal(await page.textContent('#workshop-location'), '/work/kelvo-launcher · backend/interface.json');
  assert.equal(await page.textContent('#workshop-next'), 'v0.1.17');
  assert.equal(await page.textContent('#workshop-last'), 'Последняя сборка: v0.1.16');
  assert.equal(await page.isEnabled('#workshop-build'), true);
  assert.equal(await page.isEnabled('#workshop-publish-exe'), true);
  assert.equal(await page.inputValue('#workshop-sidebar'), 'collapsed');
  const ticks = await page.evaluate(() => [1, 2, 3, 4].map((n) => document.getElementById('card-' + n + '-animated').checked));
  assert.deepEqual(ticks, [false, true, false, true], 'without "animated" only card 2 is ticked');
  assert.equal(await page.textContent('#workshop-dirty'), 'Настройки прочитаны из рабочей папки.');

  // a clean form publishes without sending the settings again
  await page.click('#workshop-publish-settings');
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'PublishWorkshop'));
  assert.deepEqual((await k.calls(page)).filter((c) => ['SaveAdmin', 'SaveInterface', 'PublishWorkshop'].includes(c.method)).map((c) => [c.method, c.method === 'PublishWorkshop' ? c.args : null]),
    [['SaveAdmin', null], ['PublishWorkshop', [false]]]);
  assert.equal(await page.textContent('#workshop-result'), 'Публикуем даты и ссылки…');
  assert.equal(await page.isVisible('#workshop-cancel'), true);
  assert.equal(await page.isDisabled('#card-1-name'), true);
  assert.equal(await page.isDisabled('[data-server-card="2"] [data-move="1"]'), true);
  await k.emit(page, 'progress', { phase: 'uploading', message: 'Выгрузка', bytes: 3, totalBytes: 8 });
  assert.equal(await page.textContent('#workshop-result'), 'Выгрузка · 37%');
  await k.emit(page, 'progress', { phase: 'complete', message: 'Настройки опубликованы' });
  assert.equal(await page.isVisible('#workshop-cancel'), false);
  await k.emit(page, 'idle');
  await page.evaluate(() => window.__kelvoFake.release('PublishWorkshop', null));

  // moving card 3 left twice: order 3, 1, 2, 4
  // (from the keyboard: the focus must stay on an arrow of the moved card,
  // the other one once the pressed one turns off at either end)
  const focused = () => page.evaluate(() => document.activeElement.closest('[data-server-card]') ? document.activeElement.closest('[data-server-card]').dataset.serverCard + document.activeElement.dataset.move : document.activeElement.tagName);
  const cards = () => page.evaluate(() => Array.from(document.querySelectorAll('[data-server-card]'), (g) => g.dataset.serverCard).join(''));
  // [arrow to focus first (card, direction) or none, key, order, focused card and arrow]
  const moves = [
    [[3, -1], 'Enter', '1324', '3-1'],
    [null, 'Enter', '3124', '31'],
    [null, 'Enter', '1324', '31'],
    [[2, 1], 'Space', '1342', '2-1'],
    [null, 'Space', '1324', '2-1'],
    [[3, -1], 'Enter', '3124', '31'],
  ];
  for (const [arrow, key, order, focus] of moves) {
    if (arrow) await page.focus('[data-server-card="' + arrow[0] + '"] [data-move="' + arrow[1] + '"]');
    await page.keyboard.press(key);
    assert.deepEqual([await cards(), await focused()], [order, focus], key + ' → ' + order);
  }
  const order = await page.evaluate(() => Array.from(document.querySelectorAll('[data-server-card]'), (g) => [g.dataset.serverCard, g.querySelector('[data-position]').textContent]));
  assert.deepEqual(order, [['3', 'Позиция 1'], ['1', 'Позиция 2'], ['2', 'Позиция 3'], ['4', 'Позиция 4']]);
  assert.equal(await page.isDisabled('[data-server-card="3"] [data-move="-1"]'), true);
  assert.equal(await page.textContent('#workshop-dirty'), 'Есть несохранённые изменения.');
  await page.fill('#card-1-rate', '');
  await page.fill('#link-discord', '  https://discord.gg/kelvo  ');

  await page.click('#workshop-publish-settings');
  await page.waitForFunction(() => window.__kelvoFake.calls.filter((c) => c.method === 'PublishWorkshop').length === 2);
  const sent = (await k.calls(page, 'SaveInterface'))[0].args[0];
  assert.deepEqual(sent.serverOrder, [3, 1, 2, 4]);
  assert.deepEqual(sent.servers.map((s) => s.id), [3, 1, 2, 4]);
  assert.equal(sent.servers[1].rate, 0, 'an empty rate is sent as 0');
  assert.equal(sent.servers[0].status, 'open');
  assert.equal(sent.sidebarCollapsed, true);
  assert.equal(sent.links.discord, 'https://discord.gg/kelvo');
  assert.equal(sent.links.registration, '');
  assert.deepEqual(Object.keys(sent.links).sort(), ['account', 'discord', 'donate', 'registration', 'streams', 'support', 'telegram']);
  const order2 = (await k.calls(page)).map((c) => c.method).filter((m) => ['SaveAdmin', 'SaveInterface', 'PublishWorkshop'].includes(m));
  assert.deepEqual(order2.slice(-3), ['SaveAdmin', 'SaveInterface', 'PublishWorkshop']);
  await page.evaluate(() => window.__kelvoFake.release('PublishWorkshop', null, 'Сначала соберите новую версию'));
  assert.equal(await k.toastText(page), 'Сначала соберите новую версию');
  assert.equal(await page.isEnabled('#workshop-save'), true, 'a refused publication switches busy off');
  assert.equal(await page.textContent('#workshop-result'), 'Сначала соберите новую версию', 'no "in progress" text stays behind');
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('workshop build: busy around the call, result lines, reload; a failure goes to the box and a notification', async () => {
  const before = JSON.parse(JSON.stringify(WORKSHOP));
  before.latest = { version: '', player: '' };
  const built = JSON.parse(JSON.stringify(WORKSHOP));
  built.latest = { version: '0.1.17', player: '/work/kelvo-launcher/dist/Kelvo Updater.exe' };
  built.nextVersion = '0.1.18';
  const page = await open({ GetWorkshop: { sequence: [{ result: before }, { result: built }] }, BuildWorkshop: { hold: true } });
  await page.click('[data-tab="workshop"]');
  assert.equal(await page.isDisabled('#workshop-publish-exe'), true, 'no built player yet');
  assert.equal(await page.textContent('#workshop-last'), 'Готовые EXE появятся в dist. Номер версии назначится автоматически.');
  await page.click('#workshop-build');
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'BuildWorkshop'));
  assert.deepEqual((await k.calls(page)).map((c) => c.method).filter((m) => ['SaveAdmin', 'SaveInterface', 'BuildWorkshop'].includes(m)), ['SaveAdmin', 'BuildWorkshop']);
  assert.equal(await page.textContent('#workshop-result'), 'Сборка идёт в фоне. Окно можно свернуть.');
  assert.equal(await page.isVisible('#workshop-cancel'), true);
  assert.equal(await page.isDisabled('#workshop-build'), true);
  assert.equal(await page.isDisabled('#workshop-sidebar-trigger'), true);
  await k.emit(page, 'progress', { phase: 'building', message: 'Компиляция' });
  assert.equal(await page.textContent('#workshop-result'), 'Компиляция');
  await page.evaluate((r) => window.__kelvoFake.release('BuildWorkshop', r), built.latest);
  await page.waitForFunction(() => document.getElementById('workshop-last').textContent === 'Последняя сборка: v0.1.17');
  assert.equal(await page.textContent('#workshop-result'),
    'Готово: v0.1.17\n/work/kelvo-launcher/dist/Kelvo Updater.exe\nОбе программы также сохранены в dist. Для выпуска игрокам нажмите «Опубликовать EXE».');
  assert.equal(await page.textContent('#workshop-next'), 'v0.1.18');
  assert.equal(await page.isEnabled('#workshop-publish-exe'), true);
  assert.equal(await page.isEnabled('#workshop-build'), true);
  assert.equal(await page.isVisible('#workshop-cancel'), false);

  await k.answer(page, 'BuildWorkshop', { error: 'В рабочей папке отсутствует инструмент: /work/kelvo-launcher/tools/cmake' });
  await page.click('#workshop-build');
  assert.equal(await k.toastText(page), 'В рабочей папке отсутствует инструмент: /work/kelvo-launcher/tools/cmake');
  assert.equal(await page.textContent('#workshop-result'), 'В рабочей папке отсутствует инструмент: /work/kelvo-launcher/tools/cmake');
  await page.waitForFunction(() => window.__kelvoFake.calls.filter((c) => c.method === 'GetWorkshop').length === 3);
  assert.equal(await page.isEnabled('#workshop-build'), true);
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('deleting a hosting profile asks first; only a confirmed deletion reaches the next save', async () => {
  const page = await open();
  await page.click('[data-tab="pack"]');
  const savedServers = async () => (await k.calls(page, 'SaveAdmin')).pop().args[0].upload.servers.map((s) => s.name);

  await page.click('#upload-delete');
  await page.waitForSelector('#admin-confirm[open]');
  assert.equal(await page.textContent('#admin-confirm-title'), 'Удалить профиль хостинга?');
  assert.match(await page.textContent('#admin-confirm-text'), /«Основной»/);
  assert.equal(await page.textContent('#admin-confirm-ok'), 'Удалить');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'admin-confirm-cancel', 'the safe answer has the focus');
  assert.equal(await page.inputValue('#upload-name'), 'Основной', 'nothing is removed while the question is open');
  await k.screenshot(page, 'admin-pack-confirm-delete');
  // Escape, then the cancel button: the profile stays and is saved again
  await page.keyboard.press('Escape');
  await page.waitForSelector('#admin-confirm', { state: 'hidden' });
  await deleteProfile(page, false);
  assert.equal(await page.inputValue('#upload-name'), 'Основной');
  await page.click('#upload-save');
  await page.waitForSelector('#upload-result:text-is("Профиль сохранён. Пароль хранится защищённым в Windows.")');
  assert.deepEqual(await savedServers(), ['Основной']);

  await deleteProfile(page, true);
  assert.equal(await page.isVisible('#upload-empty'), true);
  await k.screenshot(page, 'admin-pack-profile-deleted');
  await page.click('[data-tab="sources"]');
  await page.click('#admin-save');
  assert.equal(await k.toastText(page), 'Настройки сохранены');
  assert.deepEqual(await savedServers(), []);
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('the forms are locked while an operation runs and show what was saved when it completes', async () => {
  const page = await k.openPage(browser, server.base, { viewport: VIEW, bridge: { state: adminState(), storeSaved: true, answers: { GetWorkshop: { result: WORKSHOP }, Pack: { hold: true } } } });
  const news = [{ title: 'Набор в гильдии', text: 'Пишите в поддержку', url: 'https://kelvo.test/news/2', date: '16.12.2026' }];
  await page.click('[data-tab="news"]');
  await page.click('summary:text-is("Подготовить стороннюю сборку вручную")');
  await page.fill('#admin-news', JSON.stringify(news));
  await page.click('[data-tab="pack"]');
  await page.click('#pack-start');
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'Pack'));

  // [tab, field, what typing it would give]: a press on the field and keys
  // typed after it change nothing while the pack runs
  const fields = [['news', '#admin-news'], ['sources', '#config-url'], ['sources', '#classic-args'], ['news', '#release-version'], ['pack', '#upload-name'], ['pack', '#upload-public-url']];
  const before = {};
  for (const [tab, field] of fields) {
    await page.click('[data-tab="' + tab + '"]');
    before[field] = await page.inputValue(field);
    assert.equal(await page.isEditable(field), false, field + ' is locked');
    const box = await page.locator(field).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.type('набрано');
    assert.equal(await page.inputValue(field), before[field], field + ' unchanged');
  }
  await page.click('[data-tab="pack"]');
  for (const control of ['#upload-add', '#upload-delete', '#upload-include-config', '#upload-protocol-trigger', '#pick-release']) {
    assert.equal(await page.isDisabled(control), true, control + ' is locked');
  }
  assert.equal(await page.isEnabled('#admin-cancel'), true);

  // "complete" refills every form from the stored settings, "idle" unlocks them
  const states = (await k.calls(page, 'State')).length;
  await k.emit(page, 'progress', { phase: 'complete', message: 'Пакет готов' });
  await page.waitForFunction((n) => window.__kelvoFake.calls.filter((c) => c.method === 'State').length > n, states);
  await k.emit(page, 'idle');
  await page.waitForFunction(() => !document.getElementById('admin-news').disabled);
  assert.deepEqual(JSON.parse(await page.inputValue('#admin-news')), news, 'the news saved at the start are shown');
  for (const [, field] of fields) assert.equal(await page.isEditable(field), true, field + ' is open again');
  await page.click('[data-tab="news"]');
  await page.fill('#release-version', '0.2.0');
  assert.equal(await page.inputValue('#release-version'), '0.2.0');
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('pack cancel: the console button calls Cancel, the console shows "Отменено"', async () => {
  const page = await open({ Pack: { hold: true }, Cancel: { result: null } });
  await page.click('[data-tab="pack"]');
  assert.equal(await page.isDisabled('#admin-cancel'), true, 'nothing to cancel before a start');
  await page.click('#pack-start');
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'Pack'));
  await k.emit(page, 'progress', { phase: 'packing', message: 'Сжатие', file: 'system/l2.exe', done: 1, total: 4 });
  await page.click('#admin-cancel');
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'Cancel'));
  assert.deepEqual((await k.calls(page, 'Cancel')).map((c) => c.args), [[]]);
  await k.emit(page, 'progress', { phase: 'cancelled', message: 'Операция отменена' });
  assert.equal(await page.textContent('#pack-phase'), 'Отменено');
  assert.equal(await page.getAttribute('#pack-phase', 'data-phase'), 'cancelled');
  assert.equal(await page.getAttribute('#pack-log .pack-log-row:last-child', 'data-phase'), 'cancelled');
  assert.equal(await k.toastText(page), 'Операция отменена. Установленные ранее файлы сохранены.');
  await k.emit(page, 'progress', { phase: 'packing', message: 'поздний отчёт', done: 2, total: 4 });
  assert.equal(await page.textContent('#pack-phase'), 'Отменено', 'a late event does not reach the console');
  await k.emit(page, 'idle');
  assert.equal(await page.isDisabled('#admin-cancel'), true);
  assert.equal(await page.isEnabled('#pack-start'), true);
  assert.equal(await page.evaluate(() => document.getElementById('pack-settings').disabled), false);
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('a first workshop answer that fails: the error is shown, no endless "checking" line', async () => {
  const page = await open({ GetWorkshop: { error: 'backend/interface.json: Нет доступа' } });
  await page.click('[data-tab="workshop"]');
  await page.waitForSelector('#workshop-result:not([hidden])');
  assert.equal(await page.textContent('#workshop-result'), 'backend/interface.json: Нет доступа');
  assert.equal(await page.textContent('#workshop-last'), 'Рабочая папка не прочитана. Выберите её или перечитайте настройки.');
  assert.equal(await page.isDisabled('#workshop-build'), true);
  assert.equal(await page.isDisabled('#workshop-publish-exe'), true);
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('screenshots of every tab, idle and busy', async () => {
  const page = await open({ Pack: { hold: true } });
  for (const tab of ['sources', 'pack', 'news', 'workshop']) {
    await page.click('[data-tab="' + tab + '"]');
    await page.evaluate(() => { document.getElementById('admin-app').scrollTop = 0; });
    await k.screenshot(page, 'admin-' + tab + '-idle');
  }
  await page.click('[data-tab="pack"]');
  await page.click('#pack-start');
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'Pack'));
  const files = ['system/l2.exe', 'system/Engine.dll', 'system/Interface.u', 'textures/LineageMonsters.utx', 'maps/20_21.unr'];
  for (let i = 0; i < files.length; i++) {
    await k.emit(page, 'progress', { phase: 'packing', message: 'Сжатие', file: files[i], done: i + 1, total: 12, bytes: (i + 1) * 7340032, totalBytes: 88080384 });
  }
  assert.equal(await page.evaluate(() => document.body.classList.contains('busy')), true);
  for (const tab of ['sources', 'pack', 'news', 'workshop']) {
    await page.click('[data-tab="' + tab + '"]');
    await k.screenshot(page, 'admin-' + tab + '-busy');
  }
  await page.context().close();
});
