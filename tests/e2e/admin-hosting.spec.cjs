'use strict';
// The hosting card against the real administrator application and real
// loopback servers (tests/publisher/servers.py): an SFTP server whose
// fingerprint the card fetches before it tests and uploads, and an FTPS
// server with a test certificate authority, uploading after a build.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const k = require('./support.cjs');

const skip = k.harnessMissing();
const VIEW = { width: 1440, height: 900 };
const PUBLIC = 'https://files.kelvo.test/updates/';

let browser;
before(async () => {
  if (!skip) browser = await k.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

// A work folder with a small client, a server of the given kind and the
// administrator application with its page on the pack tab.
async function setup(t, kind, env = () => ({}), serverArgs = () => []) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-hosting-e2e-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const source = path.join(work, 'client');
  fs.mkdirSync(path.join(source, 'system'), { recursive: true });
  fs.writeFileSync(path.join(source, 'system', 'l2.exe'), 'game');
  fs.writeFileSync(path.join(source, 'system', 'Interface.u'), 'i'.repeat(40000));
  const output = path.join(work, 'packages');
  fs.mkdirSync(output);
  const serverRoot = path.join(work, 'server');
  fs.mkdirSync(serverRoot);
  const server = await k.startLoopbackServer(kind, serverRoot, serverArgs(work));
  t.after(() => server.stop());
  const exe = path.join(work, 'Kelvo Admin.exe');
  fs.writeFileSync(exe, 'admin');
  const configHome = path.join(work, 'config');
  const harness = await k.startHarness({ kind: 'admin', exe, configHome, env: env(work) });
  t.after(() => harness.child.kill());
  const page = await k.openPage(browser, harness.base, { viewport: VIEW });
  t.after(() => page.context().close());
  await page.fill('#config-url', 'https://files.kelvo.test/updates/launcher.json');
  await page.click('[data-tab="pack"]');
  for (const [field, folder] of [['pack-source', source], ['pack-output', output]]) {
    await k.pick(harness.base, folder);
    await page.click('[data-pick="' + field + '"]');
    await page.waitForFunction(([id, f]) => document.getElementById(id).value === f, [field, folder]);
  }
  const adminJSON = () => fs.readFileSync(path.join(configHome, 'KelvoOwnLauncher', 'admin', 'admin.json'), 'utf8');
  return { work, page, server: server.fields, base: harness.base, adminJSON };
}

// Presses a console button and waits for the operation it starts to end:
// the badge's phases are watched from before the press (the badge still
// shows the previous operation's end until the new one starts), until a
// terminal phase and busy off. Answers the phases seen.
async function operation(page, button) {
  await page.evaluate(() => {
    const badge = document.getElementById('pack-phase');
    window.__phases = [];
    if (window.__phaseWatch) window.__phaseWatch.disconnect();
    window.__phaseWatch = new MutationObserver(() => window.__phases.push(badge.dataset.phase));
    window.__phaseWatch.observe(badge, { attributes: true, attributeFilter: ['data-phase'] });
  });
  await page.click(button);
  await page.waitForFunction(() => ['complete', 'error', 'cancelled'].includes(window.__phases[window.__phases.length - 1]) &&
    !document.body.classList.contains('busy'), null, { timeout: 60000 });
  return page.evaluate(() => window.__phases.slice());
}

test('SFTP: fingerprint probe, saved password never shown, connection test, upload', { skip }, async (t) => {
  const { page, server, adminJSON } = await setup(t, 'sshd', () => ({}));
  await page.click('#upload-add');
  await k.chooseOption(page, 'upload-protocol', 'SFTP (SSH)');
  assert.equal(await page.inputValue('#upload-port'), '22');
  await k.fillProfile(page, {
    'upload-name': 'Loopback SFTP', 'upload-port': server.port, 'upload-host': '127.0.0.1', 'upload-username': server.user,
    'upload-password': server.password, 'upload-remote-root': server.root, 'upload-public-url': PUBLIC,
  });

  // the connection test refuses a profile without a fingerprint
  let result = await k.hostingAction(page, '#upload-test', 'Проверяем подключение…');
  assert.equal(result.error, true);
  assert.equal(result.text, 'Получите и проверьте SHA-256 отпечаток SFTP-сервера');

  result = await k.hostingAction(page, '#upload-get-fingerprint', 'Получаем отпечаток сервера…');
  assert.deepEqual(result, { text: 'Отпечаток получен. Сверьте его с панелью хостинга, затем нажмите «Сохранить профиль».', error: false });
  assert.equal(await page.inputValue('#upload-fingerprint'), server.fingerprint);

  result = await k.hostingAction(page, '#upload-save');
  assert.deepEqual(result, { text: 'Профиль сохранён. Пароль хранится защищённым в Windows.', error: false });
  assert.equal(await page.inputValue('#upload-password'), '', 'the stored password is never shown');
  assert.equal(await page.getAttribute('#upload-password', 'placeholder'), 'Пароль сохранён; оставьте пустым, чтобы не менять');
  assert.equal(await page.textContent('#upload-password-hint'), 'Пароль сохранён для этого подключения.');
  assert.equal(await page.inputValue('#upload-fingerprint'), server.fingerprint, 'the fingerprint was saved');
  assert.equal(adminJSON().includes(server.password), false, 'no clear password on disk');
  assert.equal(await page.evaluate(() => JSON.stringify(kelvoPage.state.admin).includes('s3cret')), false, 'nor in the page');

  // saving again with the field empty keeps the stored password: the test logs in
  await k.hostingAction(page, '#upload-save');
  result = await k.hostingAction(page, '#upload-test', 'Проверяем подключение…');
  assert.deepEqual(result, { text: 'Соединение установлено, папка доступна. Запись файлов не выполнялась.', error: false });

  // the upload needs a package built here first
  await page.click('#upload-start');
  assert.equal(await k.toastText(page), 'Сначала соберите пакет в этой админке');
  assert.equal(await page.textContent('#pack-phase'), 'Ошибка выгрузки');

  assert.equal((await operation(page, '#pack-start')).pop(), 'complete', await page.textContent('#pack-current'));
  await operation(page, '#upload-start');
  assert.equal(await page.textContent('#pack-phase'), 'Выгружено', await page.textContent('#pack-current'));
  assert.equal(await page.textContent('#pack-operation-title'), 'Выгрузка на хостинг');
  const phases = await page.locator('#pack-log .pack-log-row').evaluateAll((rows) => rows.map((r) => r.dataset.phase));
  assert.deepEqual([...new Set(phases)], ['upload-preparing', 'upload-connecting', 'uploading', 'complete']);
  assert.equal(await page.textContent('#pack-log .pack-log-row[data-phase="upload-connecting"] span'), 'Подключение к Loopback SFTP');
  const uploaded = path.join(server.files, 'interlude');
  assert.equal(fs.existsSync(path.join(uploaded, 'patch.manifest.json')), true);
  assert.equal(fs.existsSync(path.join(server.files, 'launcher.json')), true, 'the configuration went along');
  assert.ok(fs.readdirSync(path.join(uploaded, 'objects')).length >= 2);

  // The same package again: its archives are on the hosting already and
  // stay; switched off and saved, the next upload sends them all again.
  const said = () => page.locator('#pack-log .pack-log-row span').evaluateAll((rows) => rows.map((r) => r.textContent));
  const objects = path.join(uploaded, 'objects');
  const inodes = () => fs.readdirSync(objects).map((f) => fs.statSync(path.join(objects, f)).ino).sort().join();
  const first = inodes();
  assert.equal(await page.isChecked('#upload-only-new'), true);
  await operation(page, '#upload-start');
  assert.equal(await page.textContent('#pack-phase'), 'Выгружено');
  assert.ok((await said()).some((text) => /^Архивов уже на хостинге: (\d+) из \1, не отправлено повторно /.test(text)), (await said()).join('\n'));
  assert.equal(inodes(), first, 'no archive was sent again');
  await page.uncheck('#upload-only-new', { force: true });
  await k.hostingAction(page, '#upload-save');
  assert.match(adminJSON(), /"onlyNewArchives": false/);
  await operation(page, '#upload-start');
  assert.equal(await page.textContent('#pack-phase'), 'Выгружено');
  assert.equal((await said()).some((text) => text.startsWith('Архивов уже на хостинге')), false);
  assert.notEqual(inodes(), first, 'every archive was sent again');
});

test('FTPS: connection test with its errors, then build and upload in one go', { skip }, async (t) => {
  const { page, server, work } = await setup(t, 'vsftpd', (w) => ({ SSL_CERT_FILE: path.join(w, 'certs', 'ca.pem') }), (w) => {
    const ca = path.join(w, 'certs');
    require('child_process').execFileSync('/usr/bin/python3', [path.join(k.ROOT, 'tests', 'publisher', 'servers.py'), 'certs', ca]);
    return ['--cert', path.join(ca, 'server.pem'), '--key', path.join(ca, 'server.key')];
  });
  await page.click('#upload-add');
  assert.equal(await page.inputValue('#upload-port'), '21');
  await k.fillProfile(page, {
    'upload-name': 'Loopback FTPS', 'upload-port': server.port, 'upload-host': '127.0.0.1', 'upload-username': server.user,
    'upload-password': server.password, 'upload-remote-root': path.join(server.root, 'missing'), 'upload-public-url': PUBLIC,
  });
  let result = await k.hostingAction(page, '#upload-test', 'Проверяем подключение…');
  assert.equal(result.error, true);
  assert.match(result.text, /^Вход выполнен, но папка недоступна. Проверьте путь и права: /);

  await page.fill('#upload-remote-root', server.root);
  result = await k.hostingAction(page, '#upload-test', 'Проверяем подключение…');
  assert.deepEqual(result, { text: 'Соединение установлено, папка доступна. Запись файлов не выполнялась.', error: false });

  // after-pack upload: one operation, "Пакет сохранён" on the way
  await page.check('#upload-after', { force: true });
  assert.equal(await page.textContent('#pack-start'), 'Собрать и выгрузить');
  await operation(page, '#pack-start');
  assert.equal(await page.textContent('#pack-phase'), 'Выгружено', await page.textContent('#pack-current'));
  const phases = await page.locator('#pack-log .pack-log-row').evaluateAll((rows) => rows.map((r) => r.dataset.phase));
  assert.ok(phases.indexOf('packed') > phases.lastIndexOf('packing'), phases.join(','));
  assert.ok(phases.indexOf('uploading') > phases.indexOf('packed'), phases.join(','));
  assert.equal(fs.existsSync(path.join(server.files, 'interlude', 'patch.manifest.json')), true);
  assert.equal(fs.existsSync(path.join(work, 'packages', 'interlude', 'patch.manifest.json')), true);
  // the switch was saved with the profile and is shown after the refill
  assert.equal(await page.isChecked('#upload-after'), true);
  assert.equal(await page.textContent('#pack-start'), 'Собрать и выгрузить');
});
