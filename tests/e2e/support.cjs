'use strict';
// Shared pieces of the page tests: a static server for frontend/ on
// 127.0.0.1, the browser (Debian's chromium through playwright-core), page
// helpers and an in-page stand-in for the application object.

const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const FRONTEND = path.join(ROOT, 'frontend');
const SHOTS = path.join(ROOT, 'build', 'e2e-screenshots');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.webp': 'image/webp',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

// Serves frontend/ read-only; `extra` maps a path to [type, body] for files
// a test adds (for example bridge scripts).
function startServer(extra = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    if (extra[rel]) {
      const [type, body] = extra[rel];
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
      res.end(body);
      return;
    }
    const file = path.normalize(path.join(FRONTEND, rel));
    if (!file.startsWith(FRONTEND + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const base = 'http://127.0.0.1:' + server.address().port + '/';
      resolve({ base, close: () => new Promise((ok) => server.close(ok)) });
    });
  });
}

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KELVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking', '--no-first-run',
      '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-default-browser-check'],
  });
}

// Runs in the page before its scripts: a stand-in for the application object
// whose answers the test sets per method, recording every call.
function installFakeBridge(setup) {
  const fake = {
    calls: [],
    answers: setup.answers || {},
    handlers: {},
    held: {},
    emit(name, payload) {
      (this.handlers[name] || []).forEach((fn) => fn(payload));
    },
    release(method, value, failure) {
      const waiting = this.held[method] || [];
      this.held[method] = [];
      waiting.forEach(([ok, fail]) => (failure ? fail(new Error(failure)) : ok(value)));
    },
  };
  const state = setup.state;
  window.__kelvoFake = fake;
  window.kelvo = {
    App: new Proxy({}, {
      get(target, method) {
        return (...args) => {
          fake.calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
          if (method === 'State' && !(method in fake.answers)) return Promise.resolve(JSON.parse(JSON.stringify(fake.state)));
          const answer = fake.answers[method];
          if (answer && answer.hold) return new Promise((ok, fail) => (fake.held[method] = fake.held[method] || []).push([ok, fail]));
          if (answer && 'error' in answer) return Promise.reject(new Error(answer.error));
          if (answer && 'sequence' in answer) {
            const next = answer.sequence.length > 1 ? answer.sequence.shift() : answer.sequence[0];
            return 'error' in next ? Promise.reject(new Error(next.error)) : Promise.resolve(next.result);
          }
          return Promise.resolve(answer ? answer.result : null);
        };
      },
    }),
    EventsOn(name, fn) {
      (fake.handlers[name] = fake.handlers[name] || []).push(fn);
      return () => { fake.handlers[name] = fake.handlers[name].filter((f) => f !== fn); };
    },
  };
  fake.state = state;
}

// A player state as the application reports it, with the given changes.
function playerState(changes = {}) {
  const base = {
    kind: 'player',
    version: '0.1.16',
    configured: false,
    busy: false,
    message: 'Готов к проверке',
    settings: { selected: 'interlude', folders: { interlude: '/games/interlude', classic: '' }, concurrent: 4, cache: true, language: 'ru', afterLaunch: 'minimize' },
    config: {
      schema: 1,
      profiles: [
        { id: 'interlude', name: 'Interlude', executable: 'system/l2.exe', englishExecutable: '', arguments: [], patchUrl: '', fullUrl: '' },
        { id: 'classic', name: 'Classic', executable: 'system_ru/l2.exe', englishExecutable: 'system_en/l2.exe', arguments: [], patchUrl: '', fullUrl: '' },
      ],
      news: [],
      launcher: { version: '', url: '', sha256: '', size: 0 },
    },
    admin: {},
    progress: { phase: '', message: '', file: '', done: 0, total: 0, bytes: 0, totalBytes: 0, speed: 0 },
  };
  return Object.assign(base, changes);
}

// Opens the page and waits until its start-up has finished.
async function openPage(browser, base, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: 1130, height: 675 },
    reducedMotion: opts.reducedMotion ? 'reduce' : 'no-preference',
    locale: 'ru-RU',
  });
  // The splash's animated motion (its own tests cover it) renders in software
  // here and would dominate every start-up; without the file the splash uses
  // its still fallback under the same start-up contract.
  if (!opts.motion) await context.route('**/splash005/motion-reference.webp', (route) => route.fulfill({ status: 404, body: '' }));
  // generous waits: a loaded 2-core machine can be slow, never wrong
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  if (opts.storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  if (opts.bridge) await page.addInitScript(installFakeBridge, opts.bridge);
  page.kelvoErrors = errors;
  if (opts.clock) await page.clock.install();
  await page.goto(base + (opts.query || ''));
  if (opts.clock) {
    // page time moves only when the test moves it
    const started = () => page.evaluate(() => ['ready', 'failed', 'frozen'].includes(document.body.dataset.startup));
    for (let i = 0; i < 600 && !(await started()); i++) await page.clock.runFor(100);
    if (!(await started())) throw new Error('page did not start');
  } else if (opts.wait !== false) {
    await waitStarted(page);
  }
  return page;
}

function waitStarted(page) {
  return page.waitForFunction(() => ['ready', 'failed', 'frozen'].includes(document.body.dataset.startup), null, { timeout: 60000 });
}

// Calls the page made on the stand-in application object, optionally of one method.
async function calls(page, method) {
  const all = await page.evaluate(() => window.__kelvoFake.calls);
  return method ? all.filter((c) => c.method === method) : all;
}

function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__kelvoFake.emit(n, p), [name, payload === undefined ? null : payload]);
}

function answer(page, method, value) {
  return page.evaluate(([m, v]) => { window.__kelvoFake.answers[m] = v; }, [method, value]);
}

async function toastText(page) {
  await page.waitForFunction(() => {
    const box = document.getElementById('toast');
    return box && !box.hidden && box.classList.contains('show');
  });
  return page.locator('#toast .toast-message').innerText();
}

async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

module.exports = {
  ROOT, FRONTEND, SHOTS, startServer, launchBrowser, openPage, waitStarted, playerState, screenshot, installFakeBridge,
  calls, emit, answer, toastText,
};
