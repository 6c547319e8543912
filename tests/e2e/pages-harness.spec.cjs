'use strict';
// The player pages against the real application hosted by the test harness
// (build/kelvo-harness, or KELVO_HARNESS): a game check against a publisher
// on loopback HTTP, with signed configuration and manifest and gzip objects.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const k = require('./support.cjs');

const HARNESS = process.env.KELVO_HARNESS || path.join(k.ROOT, 'build', 'kelvo-harness');
const missing = !fs.existsSync(HARNESS);
const skip = missing ? 'test harness not built: ' + HARNESS + ' is missing (build it, or set KELVO_HARNESS)' : false;

const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');

// Publishes one client package and the configuration under /pub/.
function makePublisher(files) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const publicRaw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('base64');
  const store = new Map();
  const envelope = (record) => {
    const payload = Buffer.from(JSON.stringify(record));
    return JSON.stringify({ payload: payload.toString('base64'), signature: crypto.sign(null, payload, privateKey).toString('base64') }, null, 2);
  };
  const server = http.createServer((req, res) => {
    const body = store.get(decodeURIComponent(new URL(req.url, 'http://localhost').pathname));
    if (body === undefined) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    const base = 'http://localhost:' + server.address().port + '/pub/';
    const entries = Object.entries(files).map(([rel, text]) => {
      const data = Buffer.from(text);
      const gz = zlib.gzipSync(data);
      const archive = 'objects/' + sha(gz) + '.gz';
      store.set('/pub/interlude/' + archive, gz);
      return { path: rel, size: data.length, sha256: sha(data), archive, archiveSize: gz.length, archiveSha256: sha(gz), preserve: false };
    });
    const manifest = { schema: 1, profile: 'interlude', kind: 'patch', version: '2026.12.15', bases: [base + 'interlude'], files: entries };
    store.set('/pub/interlude/patch.manifest.json', Buffer.from(envelope(manifest)));
    const config = {
      schema: 1,
      profiles: [
        { id: 'interlude', name: 'Interlude', executable: 'system/l2.exe', englishExecutable: '', arguments: [], patchUrl: base + 'interlude/patch.manifest.json', fullUrl: '' },
        { id: 'classic', name: 'Classic', executable: 'system_ru/l2.exe', englishExecutable: 'system_en/l2.exe', arguments: [], patchUrl: '', fullUrl: '' },
      ],
      news: [{ title: 'Локальная новость', text: 'С издателя на loopback', url: 'https://kelvo.example/local', date: '15.12.2026' }],
      launcher: { version: '', url: '', sha256: '', size: 0 },
    };
    store.set('/pub/launcher.json', Buffer.from(envelope(config)));
    resolve({ bootstrap: { configUrl: base + 'launcher.json', publicKey: publicRaw }, close: () => new Promise((ok) => server.close(ok)) });
  }));
}

let browser;
before(async () => {
  if (!missing) browser = await k.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

test('player check against a loopback publisher: progress rows and "complete"', { skip }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-e2e-'));
  const publisher = await makePublisher({ 'system/l2.exe': 'game program', 'system/Interface.u': 'x'.repeat(50000), 'readme.txt': 'Kelvo' });
  const exeDir = path.join(work, 'launcher');
  fs.mkdirSync(exeDir);
  const exe = path.join(exeDir, 'Kelvo Updater.exe');
  fs.writeFileSync(exe, 'launcher');
  fs.writeFileSync(path.join(exeDir, 'kelvo-bootstrap.json'), JSON.stringify(publisher.bootstrap, null, 2));
  const client = path.join(work, 'client');
  fs.mkdirSync(client);
  const harness = await k.startHarness({ kind: 'player', exe, configHome: path.join(work, 'config') });
  try {
    const page = await k.openPage(browser, harness.base);
    assert.equal(await page.evaluate(() => kelvoPage.state.configured), true, 'the harness resolved the loopback source');
    assert.equal(await page.locator('.news__swiper-slide:not(.news__clone) .news__title').first().evaluate((el) => el.textContent), 'Локальная новость');

    // choose the client folder through the real picker answer and save
    await page.click('#settings-btn-launcher');
    await page.waitForSelector('dialog#settings[open]');
    const pick = await fetch(harness.base + 'test/pick', { method: 'POST', body: JSON.stringify({ path: client }) });
    assert.equal(pick.ok, true);
    await page.click('[data-folder="interlude"]');
    await page.waitForFunction((p) => document.getElementById('folder-it').value === p, client);
    await page.fill('#concurrency', '0');
    await page.click('#save-settings');
    assert.equal(await k.toastText(page), 'Количество загрузок: от 1 до 20');
    await page.fill('#concurrency', '2');
    // the application's own check of the speed limit
    await page.fill('#speed-limit', '1001');
    await page.click('#save-settings');
    await page.waitForFunction(() => document.querySelector('#toast .toast-message')?.innerText.startsWith('Ограничение скорости'));
    await page.fill('#speed-limit', '1000');
    await page.click('#save-settings');
    await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
    assert.equal(await page.locator('.updater-client-label').getAttribute('data-tooltip'), 'Выбрать клиент · ' + client);
    assert.equal(await page.evaluate(() => kelvoPage.state.settings.speedLimit), 1000);

    await page.click('#more-details-btn');
    await page.click('#update-game-btn');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#file-list .file-log-row')).some((r) => r.dataset.phase === 'complete'), null, { timeout: 60000 });
    await page.waitForFunction(() => !document.body.classList.contains('busy'));
    const rows = await page.$$eval('#file-list .file-log-row', (els) => els.map((e) => e.textContent));
    assert.ok(rows.some((r) => r.startsWith('system/Interface.u — ')), rows.join('\n'));
    assert.equal(await page.locator('#progress-percentage').innerText(), '100%');
    assert.equal(fs.readFileSync(path.join(client, 'system', 'Interface.u'), 'utf8'), 'x'.repeat(50000));
    assert.equal(await page.locator('#update-game-btn').isEnabled(), true);

    await page.click('.minimize-btn');
    // The page's call reaches the application asynchronously.
    let windowCalls = [];
    for (let i = 0; i < 100 && !windowCalls.includes('minimise'); i++) {
      windowCalls = await (await fetch(harness.base + 'test/window')).json();
      if (!windowCalls.includes('minimise')) await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(windowCalls, ['minimise']);
    await page.context().close();
  } finally {
    harness.child.kill();
    await publisher.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('the pages\' built-in defaults are the application\'s: preview state, interface, bound methods', { skip }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-e2e-'));
  const exeDir = path.join(work, 'launcher');
  fs.mkdirSync(exeDir);
  const exe = path.join(exeDir, 'Kelvo Updater.exe');
  fs.writeFileSync(exe, 'launcher');
  const harness = await k.startHarness({ kind: 'player', exe, configHome: path.join(work, 'config') });
  try {
    const page = await k.openPage(browser, harness.base);
    const seen = await page.evaluate(async () => ({
      preview: kelvoDemoState('player'),
      state: await window.kelvo.App.State(),
      workshop: await window.kelvo.App.GetWorkshop(),
      iface: KELVO_INTERFACE_DEFAULT,
      news: KELVO_DEFAULT_NEWS,
      methods: Object.keys(window.kelvo.App),
    }));
    const { preview, state } = seen;
    // a new launcher without a release source, as the application answers it
    for (const key of ['kind', 'version', 'configured', 'busy', 'message', 'config', 'progress']) {
      assert.deepEqual(preview[key], state[key], key);
    }
    assert.equal(preview.message, 'Источник обновлений ещё не настроен в админке');
    assert.equal(preview.config.news[0].title, 'Телеграм бонус');
    assert.deepEqual(seen.news.ru, state.config.news);
    assert.deepEqual(seen.news.en.map((p) => [p.url, p.date, p.image]), state.config.news.map((p) => [p.url, p.date, p.image]));
    // the settings the application makes for a launcher in a folder; the
    // preview names the folder instead of holding a path
    const { folders: previewFolders, ...previewRest } = preview.settings;
    const { folders, ...rest } = state.settings;
    assert.deepEqual(previewRest, rest);
    assert.deepEqual(folders, { interlude: exeDir });
    assert.deepEqual(previewFolders, { interlude: 'Папка, в которой находится Kelvo Updater.exe' });
    // the pack version is the day the defaults were made
    const day = (admin) => ({ ...admin, pack: { ...admin.pack, version: '' } });
    assert.deepEqual(day(preview.admin), day(state.admin));
    assert.equal(preview.admin.pack.preserve.length, 9);
    assert.deepEqual(seen.iface, seen.workshop.interface);
    assert.deepEqual(seen.methods, k.boundMethodNames());
    await page.context().close();
  } finally {
    harness.child.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
