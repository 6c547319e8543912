'use strict';
// The administration screen against the real administrator application
// hosted by the test harness: the save routine and its refusals, a pack
// started from the page, the player executable, the configuration export
// and the manual launcher preparation, and the workshop page as this build
// answers it.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const k = require('./support.cjs');

const BUILD = process.env.KELVO_BUILD_DIR || path.join(k.ROOT, 'build');
const PLAYER = path.join(BUILD, 'kelvo-player');
const skip = k.harnessMissing();
const VIEW = { width: 1440, height: 900 };
const CONFIG_URL = 'https://updates.kelvo.test/launcher.json';

// The version this build's executables carry.
function builtVersion() {
  const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  return cache.match(/^KELVO_VERSION:STRING=(\d+\.\d+\.\d+)$/m)[1];
}

let browser;
before(async () => {
  if (!skip) browser = await k.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

// The notification's text; the box is closed again so that the next one
// cannot be mistaken for it.
async function notice(page) {
  const text = await k.toastText(page);
  await page.click('#toast .toast-close');
  await page.waitForFunction(() => document.getElementById('toast').hidden);
  return text;
}

// A fresh administrator application in its own folders, and its page.
async function adminPage(t, args = []) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-admin-e2e-'));
  const exe = path.join(work, 'Kelvo Admin.exe');
  fs.writeFileSync(exe, 'admin');
  const harness = await k.startHarness({ kind: 'admin', exe, configHome: path.join(work, 'config'), args });
  t.after(() => {
    harness.child.kill();
    fs.rmSync(work, { recursive: true, force: true });
  });
  const page = await k.openPage(browser, harness.base, { viewport: VIEW });
  t.after(() => page.context().close());
  const stored = async () => (await k.harnessCall(harness.base, 'State')).admin;
  return { work, base: harness.base, page, stored };
}

test('saving: refusals before anything is sent, slashes in executables, forms kept', { skip }, async (t) => {
  const { base, page, stored } = await adminPage(t);
  const before = await stored();
  assert.equal(await page.inputValue('#interlude-exe'), before.config.profiles[0].executable);
  assert.equal(await page.textContent('#admin-status'), 'Готов к работе · Kelvo Admin ' + (await page.evaluate(() => kelvoPage.state.version)));

  // the window buttons reach the window
  await page.click('#admin-maximize');
  await page.click('#admin-minimize');
  // (polled from the test itself, each answer awaited before the next look)
  const windowCalls = async () => (await fetch(base + 'test/window')).json();
  for (let i = 0; i < 200 && (await windowCalls()).length < 2; i++) await page.waitForTimeout(25);
  // each call runs on its own task: their order is not fixed
  assert.deepEqual((await windowCalls()).sort(), ['maximise', 'minimise']);

  await page.fill('#config-url', CONFIG_URL);
  // [field, text, expected refusal] × every action button that saves first
  const refusals = [
    ['#interlude-args', '[1]', 'Аргументы должны быть JSON-массивом строк'],
    ['#classic-args', '{"a": "b"}', 'Аргументы должны быть JSON-массивом строк'],
    ['#admin-news', '{"title": "Одна новость"}', 'Новости должны быть массивом'],
  ];
  const buttons = [['sources', '#admin-save'], ['news', '#save-news'], ['sources', '#admin-export'], ['pack', '#pack-start'], ['workshop', '#workshop-save']];
  for (const [field, text, message] of refusals) {
    const tab = field === '#admin-news' ? 'news' : 'sources';
    await page.click('[data-tab="' + tab + '"]');
    const previous = await page.inputValue(field);
    await page.fill(field, text);
    for (const [home, button] of buttons) {
      await page.click('[data-tab="' + home + '"]');
      await page.click(button);
      assert.equal(await notice(page), message, field + ' ' + button);
    }
    await page.click('[data-tab="' + tab + '"]');
    await page.fill(field, previous);
  }
  // text that is not JSON: the parser's message after the field's name
  const unreadable = [
    ['sources', '#interlude-args', 'Interlude · Аргументы запуска, JSON-массив: '],
    ['sources', '#classic-args', 'Classic · Аргументы запуска, JSON-массив: '],
    ['news', '#admin-news', 'Новости (JSON: title, text, url, date, image): '],
  ];
  for (const [tab, field, name] of unreadable) {
    await page.click('[data-tab="' + tab + '"]');
    const previous = await page.inputValue(field);
    await page.fill(field, '[не JSON');
    await page.click(tab === 'news' ? '#save-news' : '#admin-save');
    const message = await notice(page);
    assert.ok(message.startsWith(name) && message.length > name.length, field + ': ' + message);
    await page.fill(field, previous);
  }
  await page.click('[data-tab="sources"]');
  assert.deepEqual(await stored(), before, 'nothing reached the application');

  // a save that goes through: backslashes become slashes, arguments are a list
  await page.fill('#interlude-exe', ' system\\l2.exe ');
  await page.fill('#interlude-en', 'system_en\\l2.exe');
  await page.fill('#interlude-args', '');
  await page.fill('#classic-args', '["-window", "-lang=ru"]');
  await page.fill('#interlude-patch', ' https://updates.kelvo.test/interlude/patch.manifest.json ');
  await page.click('[data-tab="news"]');
  await page.fill('#admin-news', JSON.stringify([{ title: 'Старт', text: 'Открытие', url: 'https://kelvo.test/start', date: '15.12.2026' }]));
  await page.click('#save-news');
  assert.equal(await notice(page), 'Новости сохранены. Экспортируйте конфиг для публикации.');
  const after = await stored();
  const [interlude, classic] = after.config.profiles;
  assert.equal(after.configUrl, CONFIG_URL);
  assert.equal(interlude.executable, 'system/l2.exe');
  assert.equal(interlude.englishExecutable, 'system_en/l2.exe');
  assert.deepEqual(interlude.arguments, []);
  assert.equal(interlude.patchUrl, 'https://updates.kelvo.test/interlude/patch.manifest.json');
  assert.deepEqual(classic.arguments, ['-window', '-lang=ru']);
  assert.equal(after.config.news[0].title, 'Старт');
  // saving keeps what the administrator typed in the forms
  await page.click('[data-tab="sources"]');
  assert.equal(await page.inputValue('#interlude-exe'), ' system\\l2.exe ');

  // the application's own refusal is shown and nothing else changes
  await page.fill('#interlude-exe', '../l2.exe');
  await page.click('#admin-save');
  const refusal = await notice(page);
  assert.notEqual(refusal, 'Настройки сохранены');
  assert.equal((await stored()).config.profiles[0].executable, 'system/l2.exe');
});

test('a pack started from the page: console, progress, forms refilled at "complete"', { skip }, async (t) => {
  const { work, base, page, stored } = await adminPage(t);
  const source = path.join(work, 'client');
  const files = { 'system/l2.exe': 'game', 'system/Engine.dll': 'e'.repeat(70000), 'textures/Sky.utx': 's'.repeat(30000), 'debug.log': 'skip me' };
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(source, rel)), { recursive: true });
    fs.writeFileSync(path.join(source, rel), text);
  }
  const output = path.join(work, 'packages');
  fs.mkdirSync(output);

  await page.fill('#config-url', CONFIG_URL);
  await page.click('[data-tab="pack"]');
  for (const [field, folder] of [['pack-source', source], ['pack-output', output]]) {
    await k.pick(base, folder);
    await page.click('[data-pick="' + field + '"]');
    await page.waitForFunction(([id, f]) => document.getElementById(id).value === f, [field, folder]);
  }
  // a cancelled picker leaves the field alone
  await k.pick(base, '');
  await page.click('[data-pick="pack-output"]');
  await page.waitForTimeout(200);
  assert.equal(await page.inputValue('#pack-output'), output);
  await page.click('#pack-compression-trigger');
  await page.click('#admin-select-popup .kelvo-select-option:text-is("Gzip · уровень 9 (максимальное)")');
  await page.fill('#pack-version', '2026.12.15');

  // the click's own part (the form collection) runs inside click(); what is
  // typed right after it is not saved and disappears at "complete"
  await page.evaluate(() => {
    document.getElementById('pack-start').click();
    document.getElementById('config-url').value = 'https://typed.later/launcher.json';
    document.getElementById('pack-version').value = 'typed later';
  });
  await page.waitForFunction(() => document.getElementById('pack-phase').dataset.phase === 'complete', null, { timeout: 60000 });
  await page.waitForFunction(() => !document.body.classList.contains('busy'));
  assert.equal(await page.textContent('#pack-phase'), 'Пакет готов');
  assert.equal(await page.textContent('#pack-operation-title'), 'Сборка на ПК');
  assert.equal(await page.textContent('#pack-percent'), '100%');
  assert.match(await page.textContent('#pack-done'), /^(\d+) \/ \1$/);
  const rows = await page.locator('#pack-log .pack-log-row span').allTextContents();
  for (const rel of ['system/l2.exe', 'system/Engine.dll', 'textures/Sky.utx']) {
    assert.ok(rows.some((r) => r.startsWith(rel + ' — ')), rel + ' logged: ' + rows.join(' | '));
  }
  assert.ok(!rows.some((r) => r.includes('debug.log')), 'the excluded log file is not packed');
  assert.equal(await page.getAttribute('#pack-log .pack-log-row:last-child', 'data-phase'), 'complete');
  assert.equal(await page.evaluate(() => document.getElementById('admin-progress').value), 100);
  assert.equal(fs.existsSync(path.join(output, 'interlude', 'patch.manifest.json')), true);

  await page.waitForFunction((u) => document.getElementById('config-url').value === u, CONFIG_URL);
  assert.equal(await page.inputValue('#pack-version'), '2026.12.15');
  const admin = await stored();
  assert.equal(admin.pack.compression, 'gzip-9');
  assert.equal(admin.pack.source, source);
  assert.equal(await page.isEnabled('#pack-start'), true);
  assert.equal(await page.evaluate(() => document.getElementById('pack-settings').disabled), false);

  // the application's refusal of a bad request arrives as an "error" event
  await page.fill('#pack-version', '');
  await k.pick(base, path.join(source, 'system'));
  await page.click('[data-pick="pack-output"]');
  await page.waitForFunction(() => document.getElementById('pack-output').value.endsWith('system'));
  await page.click('#pack-start');
  await page.waitForFunction(() => document.getElementById('pack-phase').dataset.phase === 'error', null, { timeout: 60000 });
  assert.equal(await page.textContent('#pack-phase'), 'Ошибка сборки');
  const message = await page.textContent('#pack-current');
  assert.equal(await notice(page), message);
  await page.waitForFunction(() => !document.body.classList.contains('busy'));
});

test('player executable, configuration export and launcher preparation from the page', { skip: skip || (fs.existsSync(PLAYER) ? false : PLAYER + ' is missing: build first') }, async (t) => {
  const templateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-template-'));
  t.after(() => fs.rmSync(templateDir, { recursive: true, force: true }));
  const template = path.join(templateDir, 'player-template.exe');
  fs.writeFileSync(template, Buffer.from('MZ player template bytes'));
  const { work, base, page } = await adminPage(t, ['--template', template]);
  await page.fill('#config-url', CONFIG_URL);
  await page.fill('#classic-exe', 'system_ru\\l2.exe');

  const exeDir = path.join(work, 'for-players');
  fs.mkdirSync(exeDir);
  await k.pick(base, exeDir);
  await page.click('#admin-player-exe');
  await page.waitForSelector('#export-result:not([hidden])');
  const exe = path.join(exeDir, 'Kelvo Updater.exe');
  assert.equal(await page.textContent('#export-result'),
    'Готово: ' + exe + '\nИгрокам нужен только этот EXE. Адрес обновлений и открытый ключ уже внутри.\nlauncher.json остаётся на хостинге.');
  const written = fs.readFileSync(exe);
  assert.equal(written.subarray(0, 24).toString(), 'MZ player template bytes');
  assert.ok(written.includes(Buffer.from(CONFIG_URL)), 'the address is carried');
  assert.equal(await page.isEnabled('#admin-player-exe'), true, 'busy is off again');

  // a second executable into the same folder is refused; the result box stays
  await k.pick(base, exeDir);
  await page.click('#admin-player-exe');
  assert.match(await notice(page), /^Файл уже существует/);
  assert.match(await page.textContent('#export-result'), /^Готово: /);
  assert.equal(await page.isEnabled('#admin-player-exe'), true);

  const exportDir = path.join(work, 'publish');
  fs.mkdirSync(exportDir);
  await k.pick(base, exportDir);
  await page.click('#admin-export');
  await page.waitForFunction(() => document.getElementById('export-result').textContent.startsWith('Создано в '));
  assert.equal(await page.textContent('#export-result'), ['Создано в ' + exportDir, 'launcher.json — на хостинг.',
    'kelvo-bootstrap.json — совместимость со старым EXE; для нового нажмите «Сохранить EXE для игроков».',
    'Ключ администратора в публикацию не включён.'].join('\n'));
  const bootstrap = JSON.parse(fs.readFileSync(path.join(exportDir, 'kelvo-bootstrap.json'), 'utf8'));
  assert.equal(bootstrap.configUrl, CONFIG_URL);
  const envelope = JSON.parse(fs.readFileSync(path.join(exportDir, 'launcher.json'), 'utf8'));
  const payload = Buffer.from(envelope.payload, 'base64');
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(bootstrap.publicKey, 'base64').toString('base64url') }, format: 'jwk' });
  assert.equal(crypto.verify(null, payload, key, Buffer.from(envelope.signature, 'base64')), true, 'signed with the carried key');
  const config = JSON.parse(payload.toString());
  assert.equal(config.profiles.find((p) => p.id === 'classic').executable, 'system_ru/l2.exe', 'the export carries what the page saved first');
  assert.equal(fs.readdirSync(exportDir).sort().join(','), 'kelvo-bootstrap.json,launcher.json');

  // the manual launcher preparation: the new executable (this build's
  // player, which carries its version), the result folder, then the address
  // and the version, both trimmed; any other order or an untrimmed field is
  // refused by the application
  await page.click('[data-tab="news"]');
  await page.click('summary:text-is("Подготовить стороннюю сборку вручную")');
  const version = builtVersion();
  const release = path.join(work, 'new launcher', 'Kelvo Updater.exe');
  fs.mkdirSync(path.dirname(release));
  fs.copyFileSync(PLAYER, release);
  const releaseOut = path.join(work, 'release out');
  fs.mkdirSync(releaseOut);
  await k.pick(base, release);
  await page.click('#pick-release');
  await page.waitForFunction((f) => document.getElementById('release-exe').value === f, release);
  await k.pick(base, releaseOut);
  await page.click('[data-pick="release-output"]');
  await page.waitForFunction((f) => document.getElementById('release-output').value === f, releaseOut);
  const address = 'https://updates.kelvo.test/Kelvo-Updater-' + version + '.exe';
  // [address, version, refusal]
  const refused = [
    [' ' + address + ' ', ' 0.2 ', 'Версия должна иметь вид 1.2.3'],
    ['ftp://updates.kelvo.test/Kelvo-Updater.exe', version, null],
    [address, '0.0.1', 'Указанная версия не совпадает с версией внутри EXE'],
  ];
  for (const [url, typed, message] of refused) {
    await page.fill('#release-url', url);
    await page.fill('#release-version', typed);
    await page.click('#prepare-release');
    const text = await notice(page);
    if (message) assert.equal(text, message, url + ' ' + typed);
    else assert.notEqual(text, 'Новая версия подготовлена. Экспортируйте конфиг для публикации.');
  }
  assert.deepEqual(fs.readdirSync(releaseOut), [], 'nothing prepared yet');
  await page.fill('#release-url', '  ' + address + ' ');
  await page.fill('#release-version', ' ' + version + '  ');
  await page.click('#prepare-release');
  assert.equal(await notice(page), 'Новая версия подготовлена. Экспортируйте конфиг для публикации.');
  const copied = path.join(releaseOut, 'Kelvo-Updater-' + version + '.exe');
  assert.ok(fs.readFileSync(copied).equals(fs.readFileSync(release)), 'the chosen executable went to the chosen folder');
  const launcher = (await k.harnessCall(base, 'State')).admin.config.launcher;
  const bytes = fs.readFileSync(release);
  assert.deepEqual(launcher, { version, url: address, sha256: crypto.createHash('sha256').update(bytes).digest('hex'), size: bytes.length });
  // the page took the new record over: the next save keeps it
  await page.click('[data-tab="sources"]');
  await page.click('#admin-save');
  assert.equal(await notice(page), 'Настройки сохранены');
  assert.deepEqual((await k.harnessCall(base, 'State')).admin.config.launcher, launcher);

  // a cancelled folder choice ends the export silently
  await k.pick(base, '');
  await page.click('#admin-export');
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show') ? document.querySelector('#toast .toast-message').textContent : ''), '');
});

test('workshop page as this build answers it: state, editing, refused save', { skip }, async (t) => {
  const { base, page } = await adminPage(t);
  const ws = await k.harnessCall(base, 'GetWorkshop');
  await page.click('[data-tab="workshop"]');
  assert.equal(ws.available, false);
  assert.equal(await page.textContent('#workshop-location'), ws.message);
  assert.equal(await page.textContent('#workshop-next'), '—');
  assert.equal(await page.textContent('#workshop-last'), 'Готовые EXE появятся в dist. Номер версии назначится автоматически.');
  assert.equal(await page.isDisabled('#workshop-build'), true);
  assert.equal(await page.isDisabled('#workshop-publish-exe'), true);
  assert.equal(await page.isVisible('#workshop-cancel'), false);
  for (const card of ws.interface.servers) {
    assert.equal(await page.inputValue('#card-' + card.id + '-name'), card.name);
    assert.equal(await page.inputValue('#card-' + card.id + '-rate'), String(card.rate));
    assert.equal(await page.inputValue('#card-' + card.id + '-status'), card.status);
  }
  for (const [key, value] of Object.entries(ws.interface.links)) assert.equal(await page.inputValue('#link-' + key), value);

  await page.fill('#card-2-startDate', '20.12.2026');
  assert.equal(await page.textContent('#workshop-dirty'), 'Есть несохранённые изменения.');
  await page.click('#workshop-save');
  const refusal = await notice(page);
  assert.notEqual(refusal, 'Даты и ссылки сохранены в backend/interface.json');
  assert.equal(await page.textContent('#workshop-dirty'), 'Есть несохранённые изменения.', 'a refused save leaves the form dirty');
  await page.click('#workshop-reload');
  await page.waitForFunction(() => document.getElementById('workshop-dirty').textContent === 'Настройки прочитаны из рабочей папки.');
  assert.equal(await page.inputValue('#card-2-startDate'), ws.interface.servers.find((c) => c.id === 2).startDate);
});
