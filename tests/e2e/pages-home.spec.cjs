'use strict';
// Home page: interface settings (cards, order, links, sidebar), the client
// picker, checks without a folder, play answers, tooltips.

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

function card(id, changes = {}) {
  return Object.assign({ id, name: 'Server ' + id, rate: id * 10, status: 'soon', startDate: '', obtDate: '', url: '' }, changes);
}

function withInterface(iface, changes = {}) {
  const state = k.playerState(changes);
  state.config.interface = iface;
  return state;
}

const rowOrder = (page) => page.$$eval('.hero-servers-row > *', (els) => els.map((el) => {
  if (el.classList.contains('hero-kelvo-center')) return 'logo';
  const c = el.matches('.server') ? el : el.querySelector('.server');
  return c.id.replace('server-', '');
}));

test('interface settings: card order, status lines, sway, links and sidebar', async () => {
  const iface = {
    servers: [
      card(1, { status: 'start', obtDate: '12.08.2026', animated: true, url: 'https://kelvo.example/s1' }),
      card(2, { status: 'start', startDate: '14.08.2026', obtDate: '12.08.2026' }),
      card(3, { status: 'open', name: '' }),
      card(4, { status: 'start', startDate: '  ', obtDate: '' }),
      card(7, { status: 'open' }),
    ],
    links: { account: 'https://kelvo.example/cabinet', telegram: '' },
    serverOrder: [2, 1, 4, 3],
    sidebarCollapsed: false,
  };
  const page = await k.openPage(browser, server.base, { bridge: { state: withInterface(iface) } });
  assert.deepEqual(await rowOrder(page), ['2', '1', 'logo', '4', '3']);
  // colours belong to the card, not to the position
  const frame = (id) => page.$eval('#server-' + id + ' .server__animation', (el) => getComputedStyle(el).backgroundImage);
  assert.match(await frame(2), /frame-aqua/);
  assert.match(await frame(3), /frame-red/);

  const info = (id) => page.$$eval('#server-' + id + ' .server__info > *', (els) => els.map((el) => ({
    text: el.textContent, cls: el.className, color: getComputedStyle(el).color,
  })));
  const one = await info(1);
  assert.equal(one.length, 1);
  assert.equal(one[0].text, 'OBT 12.08.2026');
  assert.equal(one[0].color, 'rgb(126, 255, 112)');
  assert.doesNotMatch(one[0].cls, /content_(first|second)/);
  const two = await info(2);
  assert.deepEqual(two.map((l) => l.text), ['START 14.08.2026', 'OBT 12.08.2026']);
  assert.match(two[0].cls, /server__info-content_first/);
  assert.match(two[1].cls, /server__info-content_second/);
  assert.equal(await page.$eval('#server-2 .server__info-date', (el) => getComputedStyle(el).fontSize), '17px');
  assert.deepEqual((await info(3)).map((l) => l.text), ['server is open']);
  assert.deepEqual((await info(4)).map((l) => l.text), ['coming soon']);
  assert.equal(await page.$eval('#server-3', (el) => el.classList.contains('server-no-name')), true);
  assert.equal(await page.locator('#server-2 .server__rate').innerText(), '20');

  // sway: card 1 asked for it, card 2 by default, the others not
  const sway = await page.$$eval('.server-slot', (els) => Object.fromEntries(els.map((el) => [el.dataset.serverSlot, el.classList.contains('vexa-animation_2')])));
  assert.deepEqual(sway, { 1: true, 2: true, 3: false, 4: false });

  assert.equal(await page.locator('.telegram-link').isVisible(), false);
  // an absent key leaves the built-in address
  const builtIn = await page.evaluate(() => KELVO_DEFAULTS.interface.links.discord);
  assert.match(builtIn, /^https:/);
  assert.equal(await page.locator('.discord-link').getAttribute('href'), builtIn);

  // sidebar item and card addresses come from the settings
  await page.click('.sidebar-nav-item >> nth=0');
  await page.click('#server-1');
  await page.click('#server-3');
  await page.focus('#server-1');
  await page.keyboard.press('Enter');
  assert.deepEqual((await k.calls(page, 'OpenURL')).map((c) => c.args[0]),
    ['https://kelvo.example/cabinet', 'https://kelvo.example/s1', 'https://kelvo.example/s1']);

  // the user's sidebar choice outlives refreshed settings
  await page.click('#sidebar-toggle');
  assert.equal(await page.locator('.launcher-sidebar').evaluate((el) => el.classList.contains('collapsed')), true);
  assert.equal(await page.locator('#sidebar-toggle').getAttribute('aria-label'), 'Развернуть меню');
  await page.evaluate(() => {
    const s = window.__kelvoFake.state;
    s.config.interface.serverOrder = [1, 1, 2, 3];
    s.config.interface.sidebarCollapsed = false;
  });
  await page.click('#settings-btn-launcher');
  await page.click('#refresh-source');
  assert.equal(await k.toastText(page), 'Настройки источника обновлены');
  assert.equal(await page.locator('.launcher-sidebar').evaluate((el) => el.classList.contains('collapsed')), true);
  assert.deepEqual(await rowOrder(page), ['1', '2', 'logo', '3', '4']);
  await page.context().close();
});

test('without interface settings the built-in cards apply', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  assert.deepEqual(await rowOrder(page), ['1', '2', 'logo', '3', '4']);
  assert.deepEqual(await page.$$eval('#server-2 .server__info > *', (els) => els.map((e) => e.textContent)), ['START 14.08.2026', 'OBT 12.08.2026']);
  assert.equal(await page.locator('#server-3 .server__rate').innerText(), '1200');
  assert.equal(await page.locator('#launcher-update-btn').isVisible(), false);
  await page.context().close();
});

test('client picker saves the whole settings record; a refusal keeps the selection', async () => {
  const state = k.playerState();
  state.config.launcher.version = '0.1.16'; // the running version: no update button
  const page = await k.openPage(browser, server.base, { bridge: { state } });
  const label = page.locator('.updater-client-label');
  assert.equal(await label.getAttribute('data-tooltip'), 'Выбрать клиент · /games/interlude');
  assert.equal(await page.locator('#launcher-update-btn').isVisible(), false);

  await label.click();
  await page.click('.client-picker [data-profile="classic"]');
  const saved = await k.calls(page, 'SaveSettings');
  assert.deepEqual(saved[0].args, [Object.assign({}, state.settings, { selected: 'classic' })]);
  assert.equal(await label.innerText(), 'Updater для Classic клиента');
  assert.equal(await label.getAttribute('data-tooltip'), 'Выбрать клиент · Папка не выбрана');
  assert.equal(await page.locator('.client-picker').isVisible(), false);
  assert.equal(await page.evaluate(() => document.body.dataset.client), 'classic');

  await k.answer(page, 'SaveSettings', { error: 'Дождитесь завершения операции' });
  await label.click();
  await page.click('.client-picker [data-profile="interlude"]');
  assert.equal(await k.toastText(page), 'Дождитесь завершения операции');
  assert.equal(await label.innerText(), 'Updater для Classic клиента');
  // an outside click hides the picker
  await page.click('.updater-hero', { position: { x: 20, y: 300 } });
  assert.equal(await page.locator('.client-picker').isVisible(), false);
  await page.context().close();
});

test('checks without a folder open the settings on that client; play answers with a folder', async () => {
  const state = k.playerState();
  state.settings.selected = 'classic';
  const page = await k.openPage(browser, server.base, { bridge: { state, answers: { Launch: { result: { folderProfile: 'interlude', message: 'Не найден system/l2.exe в папке клиента' } } } } });
  await page.click('#update-game-btn');
  await page.waitForSelector('dialog#settings[open]');
  assert.equal(await k.toastText(page), 'Выберите папку клиента в настройках');
  assert.equal(await page.evaluate(() => document.getElementById('toast').parentElement.id), 'settings');
  const guided = () => page.$$eval('.folder-required input', (els) => els.map((e) => e.id));
  assert.deepEqual(await guided(), ['folder-classic']);
  assert.equal(await page.locator('#folder-choice-hint').innerText(), 'Выберите папку клиента Classic.');
  assert.equal(await page.locator('#folder-classic').getAttribute('aria-invalid'), 'true');
  assert.equal(await page.locator('#folder-classic').getAttribute('aria-describedby'), 'folder-choice-hint');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.folder), 'classic');
  assert.equal((await k.calls(page, 'StartUpdate')).length, 0);
  assert.equal(await page.locator('#update-game-btn').isEnabled(), true);
  await page.waitForTimeout(250);
  await k.screenshot(page, 'settings-folder-guidance');

  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
  assert.equal(await page.locator('#toast').isVisible(), false, 'the notification left with the dialog');
  await page.click('#play-btn');
  await page.waitForSelector('dialog#settings[open]');
  assert.deepEqual(await guided(), ['folder-it']);
  assert.equal(await k.toastText(page), 'Не найден system/l2.exe в папке клиента');
  await page.context().close();
});

test('one tooltip per control: the page\'s own, from the title attribute, as plain text', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  assert.equal(await page.locator('#more-details-btn').getAttribute('title'), null);
  assert.equal(await page.locator('#header-lang-current').getAttribute('title'), null);
  assert.equal(await page.locator('#header-lang-current').getAttribute('aria-label'), 'Выбрать язык интерфейса');
  await page.evaluate(() => document.getElementById('more-details-btn').setAttribute('title', '<b>Журнал</b> загрузок'));
  await page.waitForFunction(() => !document.getElementById('more-details-btn').hasAttribute('title'));
  await page.hover('#more-details-btn');
  const tip = page.locator('.tippy-tooltip.kelvo-theme .tippy-content');
  await tip.waitFor();
  assert.equal(await tip.innerText(), '<b>Журнал</b> загрузок');
  assert.equal(await page.locator('.tippy-tooltip .tippy-content b').count(), 0);
  // the full and quick check buttons carry the long Russian tooltips, above them
  assert.equal(await page.locator('#full-update-btn').getAttribute('data-tooltip'), 'Полная проверка: скачать весь клиент или восстановить изменённые файлы');
  await page.hover('#full-update-btn');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.tippy-popper')).some((el) => el.textContent.startsWith('Полная проверка:')));
  const shown = await page.$$eval('.tippy-popper', (els) => els.filter((el) => el.textContent.startsWith('Полная проверка:')).map((el) => el.querySelector('.tippy-tooltip').dataset.placement));
  assert.deepEqual(shown, ['top']);
  // no control is left with a native tooltip beside the page's
  assert.deepEqual(await page.$$eval('#player-app [title], #settings [title]', (els) => els.map((el) => el.outerHTML.slice(0, 80))), []);
  await page.evaluate(() => document.getElementById('cancel-download-btn').setAttribute('title', 'Отменить'));
  await page.waitForFunction(() => !document.getElementById('cancel-download-btn').hasAttribute('title'));
  assert.equal(await page.locator('#cancel-download-btn').getAttribute('data-tooltip'), 'Отменить');
  await page.context().close();
});

test('panels: details takes the progress block, news closes details, Escape closes both', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  const parent = () => page.evaluate(() => document.getElementById('bottom-bar-progress').parentElement.id || document.getElementById('bottom-bar-progress').parentElement.className);
  await page.click('#more-details-btn');
  assert.equal(await parent(), 'updater-details');
  assert.equal(await page.locator('#more-details-btn').getAttribute('aria-expanded'), 'true');
  await page.click('#news-btn-launcher');
  assert.equal(await page.locator('#updater-details').evaluate((el) => el.classList.contains('is-open')), false);
  assert.equal(await parent(), 'bottom-bar-progress-wrap', 'moved back at once');
  assert.equal(await page.locator('#news-details').evaluate((el) => el.classList.contains('is-open')), true);
  await page.click('#more-details-btn');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.bottom-panel.is-open').count(), 0);
  await page.waitForFunction(() => document.getElementById('bottom-bar-progress').parentElement.classList.contains('bottom-bar-progress-wrap'));
  assert.equal(await page.locator('#news-btn-launcher').getAttribute('aria-expanded'), 'false');
  await page.context().close();
});
