'use strict';
// Interface languages and the news panel with its carousel.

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

test('language switch: keyed texts, picker, stored choice, news labels; messages stay Russian', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: k.playerState() } });
  await page.hover('#header-lang-current');
  await page.click('.lang__item[data-lang="en"]');
  assert.deepEqual(await page.$$eval('.nav-item-text', (els) => els.map((e) => e.textContent)),
    ['Personal Cabinet', 'Registration', 'Support', 'Streams', 'Top up balance']);
  assert.equal(await page.locator('.progress-label >> nth=0').innerText(), 'Speed');
  assert.equal(await page.locator('#play-btn').innerText(), 'START GAME');
  assert.equal(await page.locator('#header-lang-current-code').innerText(), 'EN');
  assert.equal(await page.locator('#header-lang-current').getAttribute('data-lang'), 'en');
  assert.equal(await page.locator('.lang__item.current-in-list').getAttribute('data-lang'), 'en');
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvo-ui-language')), 'en');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.locator('#full-update-btn').getAttribute('data-tooltip'), 'Full file check');
  assert.equal(await page.locator('#status-line').innerText(), "Press 'Update game' to check files");
  // no source configured: the English built-in post with "More..."
  assert.equal(await page.locator('.news__swiper-slide:not(.news__clone) .news__title').innerText(), 'Telegram bonus');
  assert.equal(await page.locator('.news__swiper-slide:not(.news__clone) .news__btn').evaluate((el) => el.textContent), 'More...');
  await page.click('#play-btn');
  assert.equal((await k.calls(page, 'Launch')).length, 1);

  // reopening keeps the choice, the play button included
  await page.reload();
  await k.waitStarted(page);
  assert.equal(await page.locator('#play-btn').evaluate((el) => el.textContent), 'Start game');
  assert.equal(await page.locator('#header-lang-current-code').innerText(), 'EN');
  await page.context().close();
});

test('an unknown stored language shows Russian texts, its code and English news labels', async () => {
  const page = await k.openPage(browser, server.base, { storage: { 'kelvo-ui-language': 'de' } });
  assert.equal(await page.locator('#header-lang-current-code').innerText(), 'DE');
  assert.equal(await page.locator('.nav-item-text >> nth=0').innerText(), 'Личный кабинет');
  assert.equal(await page.locator('#play-btn').evaluate((el) => el.textContent), 'Начать игру');
  assert.equal(await page.locator('.news__swiper-slide:not(.news__clone) .news__btn').evaluate((el) => el.textContent), 'More...');
  await page.context().close();
});

test('news: address rules, plain text, empty list texts', async () => {
  const news = [
    { title: '<i>Первая</i>', text: 'Текст', url: 'http://kelvo.example/a', date: '01.01.2026', image: 'http://kelvo.example/a.png' },
    { title: 'Вторая', text: '', url: 'javascript:alert(1)', date: '', image: 'assets/../secret.png' },
    { title: 'Третья', text: '', url: 'https://kelvo.example/c', date: '', image: 'assets/news/img.png' },
    { title: 'Четвёртая', text: '', url: '/relative', date: '', image: 'https://127.0.0.1:9/pic.png' },
    'не запись',
  ];
  const state = k.playerState({ configured: true });
  state.config.news = news;
  const p2 = await k.openPage(browser, server.base, { bridge: { state } });
  const posts = await p2.$$eval('.news__swiper-slide:not(.news__clone)', (els) => els.map((el) => ({
    link: el.querySelector('.news__link') ? el.querySelector('.news__link').getAttribute('href') : null,
    bg: el.querySelector('.news__bg').style.backgroundImage,
    title: el.querySelector('.news__title').innerHTML,
    more: el.querySelector('.news__btn').textContent,
  })));
  assert.equal(posts.length, 4);
  assert.deepEqual(posts.map((p) => p.link), ['http://kelvo.example/a', null, 'https://kelvo.example/c', null]);
  assert.deepEqual(posts.map((p) => p.bg !== ''), [false, false, true, true]);
  assert.match(posts[3].bg, /https:\/\/127\.0\.0\.1:9\/pic\.png/);
  assert.equal(posts[0].title, '&lt;i&gt;Первая&lt;/i&gt;');
  assert.deepEqual(posts.map((p) => p.more), ['Подробнее...', '', 'Подробнее...', '']);
  await p2.context().close();

  const empty = k.playerState({ configured: true });
  const p3 = await k.openPage(browser, server.base, { bridge: { state: empty } });
  assert.equal(await p3.locator('.news__empty').evaluate((el) => el.textContent), 'Новостей пока нет');
  assert.equal(await p3.locator('.news__spag').isHidden(), true);
  await p3.hover('#header-lang-current');
  await p3.click('.lang__item[data-lang="uk"]');
  assert.equal(await p3.locator('.news__empty').evaluate((el) => el.textContent), 'No news yet');
  await p3.context().close();
});

// The panel has finished sliding up.
function panelOpen(page) {
  return page.waitForFunction(() => {
    const panel = document.getElementById('news-details');
    return Math.abs(panel.offsetHeight - Math.min(innerHeight * 0.7, 520)) < 2;
  });
}

function fiveNews() {
  const state = k.playerState({ configured: true });
  state.config.news = [1, 2, 3, 4, 5].map((n) => ({ title: 'Новость ' + n, text: 'Текст новости ' + n, url: 'https://kelvo.example/n' + n, date: '0' + n + '.03.2026', image: 'assets/news/img.png' }));
  return state;
}

test('carousel: three of five on display, dot walks single steps, queue capped at 20', async () => {
  const page = await k.openPage(browser, server.base, { bridge: { state: fiveNews() }, reducedMotion: true });
  await page.click('#news-btn-launcher');
  const shown = () => page.$$eval('.news__track > *', (els) => els.filter((e) => !e.inert).map((e) => e.querySelector('.news__title').textContent));
  assert.deepEqual(await shown(), ['Новость 1', 'Новость 2', 'Новость 3']);
  assert.equal(await page.locator('.news__track').evaluate((el) => el.style.getPropertyValue('--news-visible')), '3');
  assert.equal(await page.locator('.news__track > *').count(), 11, 'five cards and three clones on each side');

  // record every index the carousel rests on
  await page.evaluate(() => {
    window.__indices = [];
    new MutationObserver((records) => records.forEach((r) => {
      const old = Number(r.oldValue);
      if (window.__indices[window.__indices.length - 1] !== old) window.__indices.push(old);
    })).observe(document.getElementById('news-details'), { attributes: true, attributeFilter: ['data-news-index'], attributeOldValue: true });
  });
  await page.click('.news__dots .dot >> nth=4');
  await page.waitForFunction(() => document.getElementById('news-details').dataset.newsIndex === '4' && !KelvoNews.moving);
  assert.deepEqual(await page.evaluate(() => window.__indices.concat(KelvoNews.index)), [0, 1, 2, 3, 4]);
  assert.equal(await page.locator('.dot_active').getAttribute('aria-label'), 'Новость 5');
  assert.deepEqual(await shown(), ['Новость 5', 'Новость 1', 'Новость 2']);

  // thirty presses during a move: at most twenty queued
  const pending = await page.evaluate(() => {
    const next = document.querySelector('.sarrow_next');
    for (let i = 0; i < 30; i++) next.click();
    return KelvoNews.pending;
  });
  assert.equal(pending, 20);
  await page.waitForFunction(() => !KelvoNews.moving && KelvoNews.pending === 0);
  // 4 + 21 steps
  assert.equal(await page.evaluate(() => KelvoNews.index), (4 + 21) % 5);
  await page.context().close();
});

test('carousel: one post travels through its clone; a swipe steps and swallows the click', async () => {
  const state = k.playerState({ configured: true });
  state.config.news = [
    { title: 'Одна', text: 'Текст', url: 'https://kelvo.example/one', date: '01.03.2026', image: 'assets/news/img.png' },
    { title: 'Две', text: 'Текст', url: 'https://kelvo.example/two', date: '02.03.2026', image: 'assets/news/img.png' },
    { title: 'Три', text: 'Текст', url: 'https://kelvo.example/three', date: '03.03.2026', image: 'assets/news/img.png' },
  ];
  const page = await k.openPage(browser, server.base, { bridge: { state } });
  await page.click('#news-btn-launcher');
  await panelOpen(page);
  const box = await page.locator('.news__viewport').boundingBox();
  const y = box.y + box.height / 2;
  // The pointer over the posts holds autoplay; on a slow machine it may
  // already have stepped once, so the swipe is measured from where it stands.
  await page.mouse.move(box.x + box.width * 0.7, y);
  await page.waitForFunction(() => !KelvoNews.moving);
  await k.screenshot(page, 'news-panel');
  const start = await page.evaluate(() => KelvoNews.index);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.3, y + 5, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction((s) => KelvoNews.index === (s + 1) % 3 && !KelvoNews.moving, start);
  assert.equal((await k.calls(page, 'OpenURL')).length, 0, 'the swipe did not open a post');
  // a plain click still opens the post under the pointer
  await page.mouse.click(box.x + box.width / 6, y);
  assert.deepEqual((await k.calls(page, 'OpenURL')).map((c) => c.args[0]), [state.config.news[(start + 1) % 3].url]);
  await page.context().close();

  const one = k.playerState({ configured: true });
  one.config.news = [state.config.news[0]];
  const p2 = await k.openPage(browser, server.base, { bridge: { state: one } });
  await p2.click('#news-btn-launcher');
  const ratio = await p2.evaluate(() => document.querySelector('.news__box').getBoundingClientRect().width / document.querySelector('.news').getBoundingClientRect().width);
  assert.ok(ratio > 0.3 && ratio < 0.34, 'one third of the panel: ' + ratio);
  const shift = () => p2.locator('.news__track').evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).m41);
  const rest = await shift();
  await p2.click('.sarrow_next');
  await p2.waitForFunction(() => KelvoNews.moving === false);
  assert.equal(await shift(), rest, 'back at the only post after passing its clone');
  assert.equal(await p2.locator('.news__track > *').count(), 3);
  await p2.context().close();
});
