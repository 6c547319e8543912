'use strict';
// The workshop page against the real administrator application: a
// temporary workshop folder whose toolchains are small stand-in scripts
// (the build "compiles" by copying the player executable of this build),
// chosen through the page's folder picker; builds from the page, and a
// publication to a real loopback SFTP server.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const k = require('./support.cjs');

const BUILD = process.env.KELVO_BUILD_DIR || path.join(k.ROOT, 'build');
const PLAYER = path.join(BUILD, 'kelvo-player');
const skip = k.harnessMissing() || (fs.existsSync(PLAYER) ? false : PLAYER + ' is missing: build first');
const VIEW = { width: 1440, height: 900 };
const PUBLIC = 'https://files.kelvo.test/updates/';
const CONFIG_URL = PUBLIC + 'launcher.json';

// The version the player executable of this build carries: the workshop's
// build must stamp exactly the next version, so the hosted application
// runs as the version just before it.
function builtVersion() {
  const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  return cache.match(/^KELVO_VERSION:STRING=(\d+\.\d+\.\d+)$/m)[1];
}
function versionBefore(version) {
  const [a, b, c] = version.split('.').map(Number);
  if (c > 0) return [a, b, c - 1].join('.');
  if (b > 0) return [a, b - 1, 65535].join('.');
  return [a - 1, 65535, 65535].join('.');
}

let browser;
before(async () => {
  if (!skip) browser = await k.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

function tool(file, body) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, '#!/bin/bash\n' + body, { mode: 0o755 });
}

// A workshop folder with stand-in tools that record what they ran: the
// script runner, and a build tool whose configure step makes the tree and
// whose targets are the resource generator and copies of the (stripped)
// player executable of this build.
function workshopFolder(work) {
  const ws = path.join(work, 'ws');
  const log = path.join(work, 'tools.log');
  const exe = path.join(work, 'player-built');
  execFileSync('strip', ['-o', exe, PLAYER]);
  fs.mkdirSync(ws);
  fs.writeFileSync(path.join(ws, 'CMakeLists.txt'), 'project(x)\n');
  fs.writeFileSync(path.join(ws, 'prepare-ui.cjs'), '\n');
  tool(path.join(ws, '.tools/node/node'), `echo "node $* in $(pwd)" >> '${log}'\n`);
  tool(path.join(ws, '.tools/cmake/bin/cmake'), `echo "cmake $*" >> '${log}'
if [ "$1" = -S ]; then mkdir -p "$4"; exit 0; fi
tree=$2
case $4 in
  kelvo-resources) printf '#!/bin/sh\\necho "resources $*" >> %q\\n' '${log}' > "$tree/kelvo-resources"
                   chmod +x "$tree/kelvo-resources";;
  # a moment of real work, so that the page shows the build running
  kelvo-player) sleep 1; cp '${exe}' "$tree/kelvo-player";;
  kelvo-admin) cp '${exe}' "$tree/kelvo-admin";;
esac
`);
  return { ws, log, ranTools: () => fs.readFileSync(log, 'utf8') };
}

// The notification's text; the box is closed again.
async function notice(page) {
  const text = await k.toastText(page);
  await page.click('#toast .toast-close');
  await page.waitForFunction(() => document.getElementById('toast').hidden);
  return text;
}

// The administrator application (its executable outside the workshop) and
// its page, with the workshop chosen through the page's folder picker.
async function setup(t) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-workshop-e2e-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const folder = workshopFolder(work);
  const exeDir = path.join(work, 'admin');
  fs.mkdirSync(exeDir);
  const exe = path.join(exeDir, 'Kelvo Admin.exe');
  fs.writeFileSync(exe, 'admin');
  const version = builtVersion();
  const harness = await k.startHarness({ kind: 'admin', exe, configHome: path.join(work, 'config'), args: ['--version', versionBefore(version)] });
  t.after(() => harness.child.kill());
  const page = await k.openPage(browser, harness.base, { viewport: VIEW });
  t.after(() => page.context().close());

  await page.click('[data-tab="workshop"]');
  await page.waitForFunction(() => document.getElementById('workshop-location').textContent !== '');
  assert.equal(await page.textContent('#workshop-location'), 'Выберите рабочую папку Kelvo Launcher с исходниками и инструментами сборки');
  assert.equal(await page.isDisabled('#workshop-build'), true);
  await k.pick(harness.base, folder.ws);
  await page.click('#workshop-root');
  await page.waitForFunction((ws) => document.getElementById('workshop-location').textContent.startsWith(ws), folder.ws);
  assert.equal(await page.textContent('#workshop-location'), folder.ws + ' · backend/interface.json');
  assert.equal(await page.textContent('#workshop-next'), 'v' + version);
  assert.equal(await page.isEnabled('#workshop-build'), true);
  return { ...folder, work, version, page, base: harness.base };
}

// Watches the workshop result box and the footer from before a press until
// the box shows the call's own final text (`done`) and busy is off: every
// text the box showed, with whether the screen was busy and offered the
// cancel button at that moment. ("idle" may switch busy off before the
// call's answer arrives.)
async function watchOperation(page, button, done) {
  await page.evaluate(() => {
    const box = document.getElementById('workshop-result');
    window.__seen = [];
    if (window.__watch) window.__watch.disconnect();
    window.__watch = new MutationObserver(() => window.__seen.push({
      text: box.textContent, busy: document.body.classList.contains('busy'),
      cancel: !document.getElementById('workshop-cancel').hidden, footer: document.getElementById('admin-status').textContent,
    }));
    window.__watch.observe(box, { childList: true, characterData: true, subtree: true });
  });
  await page.click(button);
  await page.waitForFunction((done) => {
    const last = window.__seen[window.__seen.length - 1];
    return last && last.text.startsWith(done) && !document.body.classList.contains('busy');
  }, done, { timeout: 120000 });
  return page.evaluate(() => window.__seen.slice());
}

test('build from the page: refused without an address, then a release with its progress', { skip }, async (t) => {
  const { page, ws, version, ranTools } = await setup(t);

  // no address yet: the application's refusal, shown twice, nothing built
  assert.equal(await page.evaluate(() => document.getElementById('config-url').value), '');
  await page.click('#workshop-build');
  const refusal = 'Сначала задайте адрес launcher.json на вкладке «Клиенты и адреса»';
  assert.equal(await notice(page), refusal);
  await page.waitForFunction(() => !document.body.classList.contains('busy'));
  assert.equal(await page.textContent('#workshop-result'), refusal);
  assert.equal(fs.existsSync(path.join(ws, 'releases')), false);
  assert.equal(fs.existsSync(path.join(ws, 'backend', 'release.json')), false);
  assert.equal(fs.existsSync(path.join(ws, '..', 'tools.log')), false, 'no tool ran');
  assert.equal(await page.isEnabled('#workshop-build'), true);

  await page.click('[data-tab="sources"]');
  await page.fill('#config-url', CONFIG_URL);
  await page.click('[data-tab="workshop"]');
  const seen = await watchOperation(page, '#workshop-build', 'Готово: v' + version + '\n');
  // the "complete" event may reach the page before or after the call's own
  // answer; the box ends with the answer either way
  const finished = 'Готово: v' + version + ' · EXE сохранены в dist и releases';
  const texts = seen.map((s) => s.text).filter((s) => s !== finished);
  const release = path.join(ws, 'releases', 'v' + version);
  const player = path.join(release, 'Kelvo Updater.exe');
  assert.deepEqual([...new Set(texts)], [
    'Сборка идёт в фоне. Окно можно свернуть.',
    'Подготовка интерфейса · v' + version,
    'Сборка апдейтера · v' + version,
    'Сборка админки и проверка версии',
    'Готово: v' + version + '\n' + player + '\nОбе программы также сохранены в dist. Для выпуска игрокам нажмите «Опубликовать EXE».',
  ]);
  // while it ran the screen was busy, offered the cancel and the footer followed
  for (const s of seen.slice(0, -1).filter((s) => s.text !== finished)) assert.deepEqual([s.busy, s.cancel], [true, true], s.text);
  assert.ok(seen.some((s) => s.footer === 'Сборка апдейтера · v' + version), seen.map((s) => s.footer).join(' | '));
  await page.waitForFunction((f) => document.getElementById('admin-status').textContent === f, finished);
  assert.equal(await page.evaluate(() => document.getElementById('admin-progress').value), 100);
  assert.equal(await page.isVisible('#workshop-cancel'), false);

  // the state was read again: the next version moved on, the last release is named
  await page.waitForFunction((v) => document.getElementById('workshop-last').textContent === 'Последняя сборка: v' + v, version);
  const [a, b, c] = version.split('.').map(Number);
  assert.equal(await page.textContent('#workshop-next'), 'v' + [a, b, c + 1].join('.'));
  assert.equal(await page.isEnabled('#workshop-publish-exe'), true);
  assert.equal(await page.isEnabled('#workshop-build'), true);

  assert.deepEqual(fs.readdirSync(release).sort(), ['Kelvo Admin.exe', 'Kelvo Updater.exe', 'player-template.exe', 'release.json']);
  const record = JSON.parse(fs.readFileSync(path.join(release, 'release.json'), 'utf8'));
  assert.equal(record.version, version);
  assert.equal(record.playerHash, crypto.createHash('sha256').update(fs.readFileSync(player)).digest('hex'));
  assert.ok(fs.readFileSync(player).includes(Buffer.from(CONFIG_URL)), 'the player carries the address');
  assert.deepEqual(fs.readFileSync(path.join(ws, 'dist', 'Kelvo Updater.exe')), fs.readFileSync(player));
  const ran = ranTools();
  for (const step of ['node prepare-ui.cjs in ' + ws, '--target kelvo-resources', 'resources ' + ws + ' --version ' + version,
    '--target kelvo-player', '--target kelvo-admin']) assert.ok(ran.includes(step), step + '\n' + ran);
  assert.deepEqual(page.kelvoErrors, []);
});

test('publish from the page to a loopback SFTP server: the new executable, then the signed configuration', { skip }, async (t) => {
  const { page, ws, version, work } = await setup(t);
  const serverRoot = path.join(work, 'server');
  fs.mkdirSync(serverRoot);
  const sshd = await k.startLoopbackServer('sshd', serverRoot);
  t.after(() => sshd.stop());
  const server = sshd.fields;

  await page.click('[data-tab="sources"]');
  await page.fill('#config-url', CONFIG_URL);
  await page.click('[data-tab="workshop"]');
  await watchOperation(page, '#workshop-build', 'Готово: v' + version + '\n');
  const player = path.join(ws, 'releases', 'v' + version, 'Kelvo Updater.exe');

  // the hosting profile, as the hosting card makes it
  await page.click('[data-tab="pack"]');
  await page.click('#upload-add');
  await k.chooseOption(page, 'upload-protocol', 'SFTP (SSH)');
  await k.fillProfile(page, {
    'upload-name': 'Loopback SFTP', 'upload-port': server.port, 'upload-host': '127.0.0.1', 'upload-username': server.user,
    'upload-password': server.password, 'upload-remote-root': server.root, 'upload-public-url': PUBLIC,
  });
  assert.equal((await k.hostingAction(page, '#upload-get-fingerprint', 'Получаем отпечаток сервера…')).error, false);
  assert.equal((await k.hostingAction(page, '#upload-save')).error, false);

  // an unsaved date goes along: the page saves the interface first
  await page.click('[data-tab="workshop"]');
  await page.fill('#card-2-startDate', '20.12.2026');
  assert.equal(await page.textContent('#workshop-dirty'), 'Есть несохранённые изменения.');
  const published = 'Публикация завершена. Игроки получат изменения при следующем запуске.';
  const seen = await watchOperation(page, '#workshop-publish-exe', published);
  const texts = seen.map((s) => s.text);
  assert.equal(texts[0], 'Публикуем новый EXE и конфиг…');
  assert.ok(texts.some((s) => / · \d+%$/.test(s)), 'the upload shows its share: ' + texts.join(' | '));
  assert.equal(texts[texts.length - 1], published);
  assert.ok(seen.slice(0, -1).every((s) => s.busy), 'busy while publishing');
  assert.equal(await page.textContent('#admin-status'), published);
  assert.equal(await page.textContent('#workshop-dirty'), 'Настройки сохранены на ПК.');
  assert.equal(await page.isEnabled('#workshop-publish-exe'), true);

  // on the server: the executable under its versioned name, then the configuration
  const name = 'Kelvo-Updater-' + version + '.exe';
  assert.deepEqual(fs.readdirSync(server.files).sort(), [name, 'launcher.json'].sort());
  const exe = fs.readFileSync(player);
  assert.deepEqual(fs.readFileSync(path.join(server.files, name)), exe);
  const sent = fs.readFileSync(path.join(server.files, 'launcher.json'));
  assert.deepEqual(sent, fs.readFileSync(path.join(ws, 'publish', 'launcher.json')), 'the local copy is what was sent');
  const envelope = JSON.parse(sent.toString());
  assert.ok(envelope.signature, 'signed');
  const config = JSON.parse(Buffer.from(envelope.payload, 'base64').toString());
  assert.deepEqual(config.launcher, {
    version, url: PUBLIC + name, sha256: crypto.createHash('sha256').update(exe).digest('hex'), size: exe.length,
  });
  assert.equal(config.interface.servers.find((s) => s.id === 2).startDate, '20.12.2026');
  const saved = JSON.parse(fs.readFileSync(path.join(ws, 'backend', 'interface.json'), 'utf8'));
  assert.equal(saved.servers.find((s) => s.id === 2).startDate, '20.12.2026');
  assert.deepEqual(page.kelvoErrors, []);
});
