'use strict';
// Page core in a real browser: preview mode, the progress view, the file log,
// notifications, the busy switch and the start-up sequence.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const k = require('./support.cjs');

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

const PREVIEW_TEXT = 'Это просмотр интерфейса. Действие доступно в собранном EXE.';

test('preview mode: demonstration state, every action refused with the preview text', async () => {
  const page = await k.openPage(browser, server.base);
  assert.equal(await page.locator('#player-app .launcher-container').isVisible(), true);
  assert.equal(await page.locator('#splash').isVisible(), false);
  assert.equal(await page.locator('.updater-client-label').innerText(), 'Updater для Interlude клиента');
  assert.equal(await page.locator('#status-line').innerText(), 'Источник обновлений ещё не настроен в админке');
  // no source configured: the built-in Russian post, the application's own
  assert.equal(await page.locator('#news-details .news__swiper-slide:not(.news__clone) .news__title').innerText(),
    'Телеграм бонус');
  // the card titles and links are the application's built-in interface settings
  assert.equal(await page.locator('#server-2 .server__txt-content_second').innerText(), 'Kelvo Eternal');
  assert.equal(await page.locator('.discord-link').getAttribute('href'), 'https://discord.gg/kelvo');
  await k.screenshot(page, 'home-idle');

  for (const selector of ['#play-btn', '#update-game-btn', '.minimize-btn']) {
    await page.click(selector);
    assert.equal(await k.toastText(page), PREVIEW_TEXT, selector);
  }
  // a failed start switches busy off again
  assert.equal(await page.locator('#update-game-btn').isEnabled(), true);
  assert.equal(await page.locator('body').getAttribute('class'), '');
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});

test('preview of the administrator edition shows its screen without the splash', async () => {
  const page = await k.openPage(browser, server.base, { query: '?preview=admin' });
  assert.equal(await page.locator('#admin-app').isVisible(), true);
  assert.equal(await page.locator('#player-app .launcher-container').isVisible(), false);
  assert.equal(await page.locator('#splash').isVisible(), false);
  const version = await page.evaluate(() => KELVO_DEFAULTS.state.version);
  assert.match(version, /^\d+\.\d+\.\d+$/);
  assert.equal((await page.locator('#admin-status').innerText()).includes('Kelvo Admin ' + version), true);
  await page.context().close();
});

test('progress view: ratio, file count and speed texts', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  const cases = [
    [{ phase: 'downloading', totalBytes: 5, bytes: 7 }, '100%', '100%', '—', '0 КБ/с'],
    [{ phase: 'checking', done: 3, total: 4 }, '75%', '75%', '3 / 4', '0 КБ/с'],
    [{ phase: 'checking' }, '0%', '0%', '—', '0 КБ/с'],
    [{ phase: 'downloading', bytes: 1, totalBytes: 3, speed: 1048575 }, '33%', '33.3333%', '—', '1024 КБ/с'],
    [{ phase: 'downloading', speed: 1048576 }, '0%', '0%', '—', '1.0 МБ/с'],
    [{ phase: 'downloading', speed: 1073741824, done: 1, total: 8 }, '13%', '12.5%', '1 / 8', '1.00 ГБ/с'],
    [{ phase: 'downloading', speed: 0 }, '0%', '0%', '—', '0 КБ/с'],
  ];
  for (const [event, percent, width, count, speed] of cases) {
    await k.emit(page, 'progress', event);
    const seen = await page.evaluate(() => ({
      percent: document.getElementById('progress-percentage').textContent,
      width: document.getElementById('total-overall-progress').style.width,
      count: document.getElementById('downloaded-files-count').textContent,
      speed: document.getElementById('current-speed').textContent,
    }));
    assert.equal(seen.percent, percent, JSON.stringify(event));
    assert.ok(seen.width.startsWith(width), JSON.stringify(event) + ' width ' + seen.width);
    assert.equal(seen.count, count, JSON.stringify(event));
    assert.equal(seen.speed, speed, JSON.stringify(event));
  }
  // without a file the message stays in the status line, no log row yet
  await k.emit(page, 'progress', { phase: 'checking', message: 'Проверка файлов' });
  assert.equal(await page.locator('#status-line').innerText(), 'Проверка файлов');
  assert.equal(await page.locator('.file-log-row').count(), 0);
  await page.context().close();
});

test('file log keeps 150 rows; a game check starts it afresh, a launcher update appends', async () => {
  const state = k.playerState();
  state.config.launcher = { version: '0.2.0', url: 'https://kelvo.example/Kelvo-Updater-0.2.0.exe', sha256: 'a'.repeat(64), size: 10 };
  const page = await k.openPage(browser, server.base, { bridge: { state } });
  await page.evaluate(() => {
    for (let i = 1; i <= 151; i++) window.__kelvoFake.emit('progress', { phase: 'downloading', file: 'system/f' + i + '.dat', message: 'загружено' });
  });
  const rows = () => page.$$eval('#file-list .file-log-row', (els) => els.map((e) => e.textContent));
  let seen = await rows();
  assert.equal(seen.length, 150);
  assert.equal(seen[0], 'system/f2.dat — загружено');
  assert.equal(seen[149], 'system/f151.dat — загружено');
  assert.equal(await page.locator('#status-line').count(), 0, 'the first row replaced the status line');

  // launcher update: appends to the same log
  assert.equal(await page.locator('#launcher-update-btn').isVisible(), true);
  await page.click('#launcher-update-btn');
  await page.waitForFunction(() => document.body.classList.contains('busy'));
  await k.emit(page, 'progress', { phase: 'error', message: 'Подпись не совпадает' });
  assert.equal(await k.toastText(page), 'Подпись не совпадает');
  seen = await rows();
  assert.equal(seen.length, 150);
  assert.equal(seen[149], 'Подпись не совпадает');
  // an error event alone does not leave busy; idle does
  assert.equal(await page.locator('#full-update-btn').isDisabled(), true);
  await k.emit(page, 'idle');
  assert.equal(await page.locator('#full-update-btn').isEnabled(), true);

  // a game check: the next row starts a fresh log
  await page.click('#update-game-btn');
  assert.deepEqual((await k.calls(page, 'StartUpdate')).map((c) => c.args), [['patch']]);
  await k.emit(page, 'progress', { phase: 'complete', message: 'complete' });
  assert.deepEqual(await rows(), ['complete']);
  await page.context().close();
});

test('busy switch: controls locked from the state, cancel in place of the quick check, idle unlocks', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState({ busy: true }) } });
  const ids = ['full-update-btn', 'play-btn', 'refresh-source', 'launcher-update-btn'];
  const disabled = () => page.evaluate((list) => list.map((id) => document.getElementById(id).disabled), ids);
  assert.deepEqual(await disabled(), [true, true, true, true]);
  assert.equal(await page.locator('#update-game-btn').isVisible(), false);
  assert.equal(await page.locator('#cancel-download-btn').isVisible(), true);
  assert.equal(await page.locator('#cancel-download-btn').evaluate((el) => getComputedStyle(el).display), 'flex');
  await page.click('#cancel-download-btn');
  assert.equal((await k.calls(page, 'Cancel')).length, 1);
  await k.emit(page, 'progress', { phase: 'cancelled', message: 'Операция отменена' });
  assert.equal(await k.toastText(page), 'Операция отменена. Установленные ранее файлы сохранены.');
  await k.emit(page, 'idle');
  assert.deepEqual(await disabled(), [false, false, false, false]);
  assert.equal(await page.locator('#cancel-download-btn').isVisible(), false);
  assert.equal(await page.locator('#cancel-download-btn').isDisabled(), true);
  assert.equal(await page.locator('#update-game-btn').isVisible(), true);

  // refused close while an operation runs
  await k.answer(page, 'WindowClose', { error: 'Сначала отмените текущую операцию' });
  await page.click('.close-btn');
  assert.equal(await k.toastText(page), 'Сначала отмените текущую операцию');
  await page.context().close();
});

test('home page busy with progress (screenshot)', async () => {
  const state = k.playerState({ message: 'Проверка файлов' });
  const page = await k.openPage(browser, server.base, { bridge: { state } });
  await page.click('#full-update-btn');
  await page.evaluate(() => {
    const emit = (p) => window.__kelvoFake.emit('progress', p);
    emit({ phase: 'checking', message: 'Проверка файлов', done: 812, total: 812 });
    emit({ phase: 'downloading', message: 'загружен', file: 'system/Interface.u', done: 37, total: 96, bytes: 311427072, totalBytes: 734003200, speed: 9437184 });
  });
  assert.equal(await page.locator('#progress-percentage').innerText(), '42%');
  assert.equal(await page.locator('#downloaded-files-count').innerText(), '37 / 96');
  assert.equal(await page.locator('#current-speed').innerText(), '9.0 МБ/с');
  assert.match(await page.locator('#download-time').innerText(), /^\d+ с$/);
  await page.waitForTimeout(300);
  await k.screenshot(page, 'home-busy');
  await page.context().close();
});

test('launcher update: busy from the press; an "error" and "idle" before the answer leave the page unlocked', async () => {
  const state = k.playerState();
  state.config.launcher = { version: '0.2.0', url: 'https://kelvo.example/Kelvo-Updater-0.2.0.exe', sha256: 'a'.repeat(64), size: 10 };
  const page = await k.openPage(browser, server.base, { bridge: { state, answers: { SelfUpdate: { hold: true } } } });
  const locked = () => page.evaluate(() => [document.body.classList.contains('busy'), document.getElementById('full-update-btn').disabled]);
  await page.click('#launcher-update-btn');
  assert.deepEqual(await locked(), [true, true], 'busy before the answer');
  // the download fails at once: its events overtake the answer
  await k.emit(page, 'progress', { phase: 'error', message: 'Не удалось скачать лаунчер' });
  await k.emit(page, 'idle');
  await page.evaluate(() => window.__kelvoFake.release('SelfUpdate', null));
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
  assert.deepEqual(await locked(), [false, false]);

  // a refused start switches busy off again and says why
  await k.answer(page, 'SelfUpdate', { error: 'Операция уже выполняется' });
  await page.click('#launcher-update-btn');
  assert.equal(await k.toastText(page), 'Операция уже выполняется');
  assert.deepEqual(await locked(), [false, false]);
  await page.context().close();
});

test('start-up self-update: its download time counts from its own start', async () => {
  const page = await k.openPage(browser, server.base, {
    wait: false,
    bridge: { state: k.playerState({ configured: true }), answers: { AutoUpdateStartup: { hold: true } } },
  });
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'AutoUpdateStartup'));
  await k.emit(page, 'progress', { phase: 'downloading', bytes: 1, totalBytes: 10 });
  const shown = await page.locator('#download-time').textContent();
  assert.match(shown, /^\d+ с$/);
  assert.ok(parseInt(shown, 10) < 600, shown);
  await k.emit(page, 'progress', { phase: 'error', message: 'Подпись лаунчера не сходится' });
  await k.emit(page, 'idle');
  await page.evaluate(() => window.__kelvoFake.release('AutoUpdateStartup', null, 'Подпись лаунчера не сходится'));
  await k.waitStarted(page);
  assert.ok(parseInt(await page.locator('#download-time').textContent(), 10) < 600);
  await page.context().close();
});

test('the stand-in application refuses a method the application does not bind', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  const bound = await page.evaluate(() => Object.keys(window.kelvo.App));
  assert.deepEqual(bound, k.boundMethodNames());
  const answer = await page.evaluate(() => kelvoCall('StartUpdte', 'patch').then(() => 'resolved', (e) => e.message));
  assert.equal(answer, 'Нет такого метода приложения: StartUpdte');
  assert.deepEqual(await page.evaluate(() => window.__kelvoFake.unknown), ['StartUpdte']);
  // the test that made the page ask fails; this one asked on purpose
  assert.deepEqual(await k.takeUnknownMethods(), ['StartUpdte']);
  assert.equal((await k.calls(page)).some((c) => c.method === 'StartUpdte'), false);
  await page.context().close();
});

test('notifications: replaced after a 200 ms exit, the same text only extends its life', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() }, clock: true });
  // freeze page time; from here only runFor moves it
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
  const box = () => page.evaluate(() => {
    const el = document.getElementById('toast');
    return { text: el.querySelector('.toast-message').textContent, shown: !el.hidden && el.classList.contains('show'), hidden: el.hidden };
  });
  await page.evaluate(() => KelvoNotice.show('Первое'));
  await page.clock.runFor(50);
  assert.deepEqual(await box(), { text: 'Первое', shown: true, hidden: false });

  await page.evaluate(() => KelvoNotice.show('Второе'));
  await page.clock.runFor(199);
  assert.deepEqual(await box(), { text: 'Первое', shown: false, hidden: false }, 'the first is leaving');
  await page.clock.runFor(20);
  assert.equal((await box()).text, 'Второе');
  await page.clock.runFor(50);
  assert.equal((await box()).shown, true);

  // the same text again restarts its life instead of replacing it
  await page.clock.runFor(2000);
  await page.evaluate(() => KelvoNotice.show('Второе'));
  await page.clock.runFor(2000);
  assert.deepEqual(await box(), { text: 'Второе', shown: true, hidden: false });
  await page.clock.runFor(1100);
  assert.equal((await box()).hidden, true, 'gone 2800 ms after the last showing plus its exit');

  // line breaks are shown as line breaks, markup as text
  await page.evaluate(() => KelvoNotice.show('строка 1\n<b>строка 2</b>'));
  await page.clock.runFor(50);
  assert.equal(await page.locator('#toast .toast-message br').count(), 1);
  assert.equal(await page.locator('#toast .toast-message b').count(), 0);
  await page.context().close();
});

test('start-up: an unreachable source is shown over the splash, then after it, and starts the log', async () => {
  const error = 'Не удалось получить launcher.json: соединение отклонено';
  const page = await k.openPage(browser, server.base, {
    wait: false,
    bridge: { state: k.playerState({ configured: true }), answers: { RefreshStartup: { hold: true } } },
  });
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'RefreshStartup'));
  assert.equal(await page.locator('#splash').isVisible(), true);
  await k.emit(page, 'progress', { phase: 'error', message: error });
  assert.equal(await k.toastText(page), error);
  assert.equal(await page.locator('#splash').isVisible(), true, 'shown above the splash');
  await page.evaluate((text) => window.__kelvoFake.release('RefreshStartup', null, text), error);
  await k.waitStarted(page);
  await page.waitForFunction((t) => document.querySelector('#toast .toast-message').textContent === t,
    'Не удалось проверить или установить обновление. Открыта текущая версия. ' + error);
  assert.equal(await page.locator('#file-list .file-log-row').first().innerText(), error);
  assert.equal((await k.calls(page, 'AutoUpdateStartup')).length, 0);
  await page.context().close();
});

test('start-up: a staged self-update keeps the splash with its captions', async () => {
  const page = await k.openPage(browser, server.base, {
    wait: false,
    bridge: { state: k.playerState({ configured: true }), answers: { AutoUpdateStartup: { result: true } } },
  });
  await page.waitForFunction(() => window.__kelvoFake.calls.some((c) => c.method === 'AutoUpdateStartup'));
  assert.deepEqual((await k.calls(page)).map((c) => c.method), ['State', 'RefreshStartup', 'State', 'AutoUpdateStartup']);
  await k.emit(page, 'progress', { phase: 'downloading', bytes: 429, totalBytes: 1000 });
  assert.equal(await page.locator('.splash-caption').innerText(), 'ОБНОВЛЕНИЕ ЛАУНЧЕРА · 42%');
  await k.emit(page, 'progress', { phase: 'self-restart', message: 'Перезапуск' });
  assert.equal(await page.locator('.splash-caption').innerText(), 'ПЕРЕЗАПУСК ЛАУНЧЕРА');
  // well past the time a finished start-up needs to remove the splash
  await page.waitForTimeout(1500);
  assert.equal(await page.locator('#splash').isVisible(), true);
  assert.equal(await page.evaluate(() => document.body.dataset.startup || ''), '');
  await page.context().close();
});

test('start-up failure: a refused first state removes the splash and says so', async () => {
  const page = await k.openPage(browser, server.base, {
    bridge: { state: k.playerState(), answers: { State: { error: 'нет связи с приложением' } } },
  });
  assert.equal(await page.evaluate(() => document.body.dataset.startup), 'failed');
  assert.equal(await page.locator('#splash').isVisible(), false);
  assert.equal(await k.toastText(page), 'Ошибка запуска: нет связи с приложением');
  await page.context().close();
});
