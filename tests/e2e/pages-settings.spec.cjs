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
  assert.equal(await page.locator('.updater-client-label').getAttribute('data-tooltip'), 'Выбрать клиент · /games/classic');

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

test('Enter in a field saves through the save path and never drops the entries', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  const open = async () => {
    await page.click('#settings-btn-launcher');
    await page.waitForSelector('dialog#settings[open]');
  };
  await open();
  await page.fill('#concurrency', '7');
  await page.press('#concurrency', 'Enter');
  await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
  const saves = await k.calls(page, 'SaveSettings');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].args[0].concurrent, 7);
  assert.equal(await page.evaluate(() => kelvoPage.state.settings.concurrent), 7);

  // refused: the dialog stays with what was typed, from a number field or a check box
  await k.answer(page, 'SaveSettings', { error: 'Количество загрузок: от 1 до 20' });
  await open();
  await page.fill('#concurrency', '0');
  await page.uncheck('#cache');
  for (const field of ['#concurrency', '#cache', '#folder-it']) {
    await page.press(field, 'Enter');
    assert.equal(await k.toastText(page), 'Количество загрузок: от 1 до 20', field);
    assert.equal(await page.locator('dialog#settings').evaluate((d) => d.open && !d.classList.contains('modal-closing')), true, field);
  }
  assert.equal(await page.inputValue('#concurrency'), '0');
  assert.equal(await page.isChecked('#cache'), false);
  assert.equal((await k.calls(page, 'SaveSettings')).length, 4);
  await page.context().close();
});

test('a selection dragged from the folder field out of the dialog keeps it; a backdrop click closes', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  await page.click('#settings-btn-launcher');
  await page.waitForSelector('dialog#settings[open]');
  // Measure the field once the dialog has finished opening and holds the path.
  await page.waitForFunction(() => document.getElementById('folder-it').value !== '' &&
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.target?.closest?.('dialog') === null));
  const field = await page.locator('#folder-it').boundingBox();
  await page.mouse.move(field.x + field.width - 4, field.y + field.height / 2);
  await page.mouse.down();
  await page.mouse.move(field.x + 10, field.y + field.height / 2, { steps: 4 });
  await page.mouse.move(4, 4, { steps: 6 });
  await page.mouse.up();
  await page.waitForTimeout(400);
  assert.equal(await page.locator('dialog#settings').evaluate((d) => d.open && !d.classList.contains('modal-closing')), true);
  assert.ok(await page.$eval('#folder-it', (el) => el.selectionEnd - el.selectionStart) > 0, 'the path was selected');

  // a press on the dialog released on the backdrop is no backdrop click either
  const title = await page.locator('#settings-title').boundingBox();
  await page.mouse.move(title.x + 4, title.y + 4);
  await page.mouse.down();
  await page.mouse.move(4, 4, { steps: 4 });
  await page.mouse.up();
  await page.waitForTimeout(400);
  assert.equal(await page.locator('dialog#settings').evaluate((d) => d.open), true);

  await page.mouse.click(4, 4);
  await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
  await page.context().close();
});

test('a notification raised while the dialog closes is shown once it has closed', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  for (const before of [null, 'Кэш очищен']) {
    await page.click('#settings-btn-launcher');
    await page.waitForSelector('dialog#settings[open]');
    if (before) {
      await page.click('#clear-cache');
      assert.equal(await k.toastText(page), before);
    }
    // the close starts its exit animation; the error arrives during it
    await page.evaluate(() => {
      document.querySelector('.close-modal-btn').click();
      window.__kelvoFake.emit('progress', { phase: 'error', message: 'Не удалось скачать system/Interface.u' });
    });
    await page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
    assert.equal(await k.toastText(page), 'Не удалось скачать system/Interface.u', String(before));
    assert.equal(await page.evaluate(() => document.getElementById('toast').parentElement === document.body), true);
    await page.evaluate(() => KelvoNotice.dialogClosed() || KelvoNotice.hide());
    await page.waitForFunction(() => document.getElementById('toast').hidden);
  }
  await page.context().close();
});

test('speed limit: shown, sent only when set, refused when not a whole number, labelled in every language', async () => {
  const state = k.playerState();
  state.settings.speedLimit = 5;
  const page = await k.openPage(browser, server.base, { bridge: { state } });
  const open = async () => {
    await page.click('#settings-btn-launcher');
    await page.waitForSelector('dialog#settings[open]');
  };
  const closed = () => page.waitForSelector('dialog#settings:not([open])', { state: 'attached' });
  const refusal = 'Ограничение скорости: целое число МБ/с от 0 до 1000 (0 — без ограничения)';
  await open();
  assert.equal(await page.inputValue('#speed-limit'), '5');

  // a fraction or text cannot be sent as the whole number the record holds:
  // the page says so itself, nothing is sent and the entries stay
  for (const typed of ['2.5', '1e-1']) {
    await page.fill('#speed-limit', typed);
    await page.click('#save-settings');
    assert.equal(await k.toastText(page), refusal, typed);
    assert.equal((await k.calls(page, 'SaveSettings')).length, 0, typed);
    assert.equal(await page.locator('dialog#settings').evaluate((d) => d.open && !d.classList.contains('modal-closing')), true);
    assert.equal(await page.inputValue('#speed-limit'), typed);
  }

  // a whole number goes to the application, which checks the range
  await page.fill('#speed-limit', '20');
  await page.click('#save-settings');
  await closed();
  assert.equal((await k.calls(page, 'SaveSettings'))[0].args[0].speedLimit, 20);

  // empty or 0 is no limit: the key is left out, as older settings files have it
  for (const typed of ['', '0']) {
    await open();
    await page.fill('#speed-limit', typed);
    await page.click('#save-settings');
    await closed();
    const saves = await k.calls(page, 'SaveSettings');
    assert.equal('speedLimit' in saves[saves.length - 1].args[0], false, JSON.stringify(typed));
  }
  await open();
  assert.equal(await page.inputValue('#speed-limit'), '0');
  await page.keyboard.press('Escape');
  await closed();

  // the label and the hint follow the interface language, in every language of the table
  const table = await page.evaluate(() => KELVO_STRINGS);
  for (const lang of ['en', 'es', 'uk', 'ru']) {
    assert.ok(table[lang].speedLimit && table[lang].speedLimitHint, lang);
    await page.hover('#header-lang-current');
    await page.click(`.lang__item[data-lang="${lang}"]`);
    assert.equal(await page.locator('[data-i18n="speedLimit"]').innerText(), table[lang].speedLimit, lang);
    assert.equal(await page.locator('#speed-limit-hint').innerText(), table[lang].speedLimitHint, lang);
  }
  assert.equal(new Set(['en', 'es', 'uk', 'ru'].map((l) => table[l].speedLimit)).size, 4, 'each language its own text');
  assert.deepEqual(page.kelvoErrors, []);
  await page.context().close();
});
