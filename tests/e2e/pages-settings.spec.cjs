'use strict';
// Settings dialog: working copy, folder guidance, saving and refusals,
// cache and source actions.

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

const guided = (page) => page.$$eval('.folder-required input', (els) => els.map((e) => e.id));

test('folder guidance follows the choices and the client select', async () => {
  const state = k.playerState();
  state.settings.selected = 'classic';
  const page = await k.openPage(browser, server.base, {
    bridge: { state, answers: { ChooseFolder: { sequence: [{ result: '/games/il-new' }, { result: '' }, { result: '/games/classic' }] } } },
  });
  await page.click('#full-update-btn');
  await page.waitForSelector('dialog#settings[open]');
  assert.deepEqual(await guided(page), ['folder-classic']);

  await page.click('[data-folder="interlude"]');
  await page.waitForFunction(() => document.getElementById('folder-it').value === '/games/il-new');
  assert.deepEqual(await guided(page), ['folder-classic'], 'another row leaves the guidance');
  await page.click('[data-folder="classic"]'); // cancelled
  assert.deepEqual(await guided(page), ['folder-classic']);
  assert.equal(await page.inputValue('#folder-classic'), '');
  await page.click('[data-folder="classic"]');
  await page.waitForFunction(() => document.getElementById('folder-classic').value === '/games/classic');
  assert.deepEqual(await guided(page), []);
  assert.equal(await page.locator('#folder-choice-hint').count(), 0);
  assert.equal(await page.locator('#folder-classic').getAttribute('aria-invalid'), null);

  await page.click('#save-settings');
  await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
  const saved = (await k.calls(page, 'SaveSettings'))[0].args[0];
  assert.deepEqual(saved.folders, { interlude: '/games/il-new', classic: '/games/classic' });
  assert.equal(await page.locator('.updater-client-label').getAttribute('title'), 'Выбрать клиент · /games/classic');

  // changing the client select removes the guidance without a folder chosen
  await page.evaluate(() => kelvoOpenSettings('interlude'));
  assert.deepEqual(await guided(page), ['folder-it']);
  await page.selectOption('#selected-client', 'classic');
  assert.deepEqual(await guided(page), []);
  await page.context().close();
});

test('a refused save keeps the dialog and the entries; closing drops its notification', async () => {
  const page = await k.openPage(browser, server.base, {
    bridge: { state: k.playerState(), answers: { SaveSettings: { error: 'Количество загрузок: от 1 до 20' } } },
  });
  await page.click('#settings-btn-launcher');
  await page.waitForSelector('dialog#settings[open]');
  await page.fill('#concurrency', '');
  await page.uncheck('#cache');
  await page.click('#save-settings');
  assert.equal(await k.toastText(page), 'Количество загрузок: от 1 до 20');
  assert.equal(await page.evaluate(() => document.getElementById('toast').parentElement.id), 'settings');
  const sent = (await k.calls(page, 'SaveSettings'))[0].args[0];
  assert.equal(sent.concurrent, 0);
  assert.equal(sent.cache, false);
  assert.equal(await page.locator('dialog#settings').evaluate((d) => d.open), true);
  assert.equal(await page.inputValue('#concurrency'), '');
  assert.equal(await page.isChecked('#cache'), false);

  await page.click('.close-modal-btn');
  await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
  assert.equal(await page.locator('#toast').isVisible(), false);
  assert.equal(await page.evaluate(() => document.getElementById('toast').parentElement === document.body), true);

  // closing discarded the working copy
  await page.click('#settings-btn-launcher');
  await page.waitForSelector('dialog#settings[open]');
  assert.equal(await page.inputValue('#concurrency'), '4');
  assert.equal(await page.isChecked('#cache'), true);
  await page.context().close();
});

test('saving stores the record, closes with the exit animation and renders the label', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  await page.click('#settings-btn-launcher');
  await page.waitForSelector('dialog#settings[open]');
  await page.selectOption('#selected-client', 'classic');
  await page.fill('#concurrency', '12');
  await page.selectOption('#client-language', 'en');
  await page.selectOption('#after-launch', 'nothing');
  await page.evaluate(() => {
    const dialog = document.getElementById('settings');
    new MutationObserver(() => {
      if (dialog.classList.contains('modal-closing')) window.__exitAnimated = true;
    }).observe(dialog, { attributes: true, attributeFilter: ['class'] });
  });
  await page.click('#save-settings');
  await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
  assert.deepEqual((await k.calls(page, 'SaveSettings'))[0].args[0], {
    selected: 'classic', folders: { interlude: '/games/interlude', classic: '' }, concurrent: 12, cache: true, language: 'en', afterLaunch: 'nothing',
  });
  assert.equal(await page.locator('.updater-client-label').innerText(), 'Updater для Classic клиента');
  assert.equal(await page.evaluate(() => window.__exitAnimated), true, 'closing ran through the exit animation');

  // Escape after edits, then reopening, shows the saved values
  await page.click('#settings-btn-launcher');
  await page.waitForSelector('dialog#settings[open]');
  await page.fill('#concurrency', '3');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
  await page.click('#settings-btn-launcher');
  await page.waitForSelector('dialog#settings[open]');
  assert.equal(await page.inputValue('#concurrency'), '12');
  assert.equal(await page.inputValue('#after-launch'), 'nothing');

  await page.click('#clear-cache');
  assert.equal(await k.toastText(page), 'Кэш очищен');
  await k.answer(page, 'Refresh', { error: 'Источник обновлений не настроен' });
  await page.click('#refresh-source');
  assert.equal(await k.toastText(page), 'Источник обновлений не настроен');
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});
