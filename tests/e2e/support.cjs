'use strict';
// Shared pieces of the page tests: a static server for frontend/ on
// 127.0.0.1, the browser (Debian's chromium through playwright-core), page
// helpers and an in-page stand-in for the application object.

const fs = require('fs');
const http = require('http');
const path = require('path');
const { afterEach } = require('node:test');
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

// The page bridge core the window and the harness serve, and the names the
// application binds (written by the build next to the harness).
const BRIDGE_CORE = fs.readFileSync(path.join(ROOT, 'src', 'shell', 'bridge', 'core.js'), 'utf8');
const BUILD = process.env.KELVO_BUILD_DIR || path.join(ROOT, 'build');
let boundMethods = null;
function boundMethodNames() {
  if (!boundMethods) {
    const file = path.join(BUILD, 'bound-methods.json');
    if (!fs.existsSync(file)) throw new Error(file + ' is missing: build first (bash scripts/build.sh build)');
    boundMethods = JSON.parse(fs.readFileSync(file, 'utf8'));
  }
  return boundMethods;
}

// Names of application methods the pages asked for that the application
// does not bind; any of them fails the test that made the page ask.
const unknownMethods = [];
// Takes the names reported so far, waiting a moment for a first one.
async function takeUnknownMethods() {
  for (let i = 0; i < 40 && !unknownMethods.length; i++) await new Promise((ok) => setTimeout(ok, 50));
  return unknownMethods.splice(0);
}
afterEach(() => {
  const names = unknownMethods.splice(0);
  if (names.length) throw new Error('the page called methods the application does not bind: ' + names.join(', '));
});

// Runs in the page before its scripts, given the bridge core: a stand-in for
// the application behind the real bridge core, whose answers the test sets
// per method, recording every call. It knows only the bound method names.
function installFakeBridge(kelvoBridge, methods, setup) {
  const fake = {
    calls: [],
    answers: setup.answers || {},
    held: {},
    unknown: [],
    state: setup.state,
    emit(name, payload) {
      window.kelvo.__events(JSON.stringify([[name, payload == null ? '' : JSON.stringify(payload)]]));
    },
    release(method, value, failure) {
      const waiting = this.held[method] || [];
      this.held[method] = [];
      waiting.forEach(([ok, fail]) => (failure ? fail(new Error(failure)) : ok(value)));
    },
  };
  window.__kelvoFake = fake;
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  function reply(method, args) {
    if (method === 'State' && !(method in fake.answers)) return Promise.resolve(copy(fake.state));
    // with `storeSaved` the stand-in keeps the administrator settings it is given
    if (method === 'SaveAdmin' && setup.storeSaved && !(method in fake.answers)) {
      fake.state.admin = copy(args[0]);
      return Promise.resolve(null);
    }
    const answer = fake.answers[method];
    if (answer && answer.hold) return new Promise((ok, fail) => (fake.held[method] = fake.held[method] || []).push([ok, fail]));
    if (answer && 'error' in answer) return Promise.reject(new Error(answer.error));
    if (answer && 'sequence' in answer) {
      const next = answer.sequence.length > 1 ? answer.sequence.shift() : answer.sequence[0];
      return 'error' in next ? Promise.reject(new Error(next.error)) : Promise.resolve(next.result);
    }
    return Promise.resolve(answer ? answer.result : null);
  }
  kelvoBridge(methods, (request) => {
    const { method, args } = JSON.parse(request);
    fake.calls.push({ method, args });
    return reply(method, args).then(
      (value) => JSON.stringify({ result: copy(value) }),
      (err) => JSON.stringify({ error: String(err && err.message !== undefined ? err.message : err) }));
  });
  // A method name the application does not bind is refused and reported.
  const bound = window.kelvo.App;
  window.kelvo.App = new Proxy(bound, {
    get(target, name) {
      if (typeof name !== 'string' || name in target || !/^[A-Z]/.test(name)) return target[name];
      fake.unknown.push(name);
      if (window.__kelvoUnknownMethod) window.__kelvoUnknownMethod(name);
      return () => Promise.reject(new Error('Нет такого метода приложения: ' + name));
    },
  });
}

// The stand-in as a page script: the bridge core and the stand-in in a
// closure of their own, as the window and the harness serve theirs.
function fakeBridgeScript(setup) {
  return '(function () {\n' + BRIDGE_CORE + '\n(' + installFakeBridge.toString() + ')(kelvoBridge, ' +
    JSON.stringify(boundMethodNames()) + ', ' + JSON.stringify(setup) + ');\n})();\n';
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
    viewport: opts.viewport || { width: 1130, height: 675 },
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
  if (opts.bridge) {
    await page.exposeFunction('__kelvoUnknownMethod', (name) => { unknownMethods.push(name); });
    await page.addInitScript({ content: fakeBridgeScript(opts.bridge) });
  }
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

// The real application of one edition hosted by the test harness
// (build/kelvo-harness, or KELVO_HARNESS); it ends with the test process.
const HARNESS = process.env.KELVO_HARNESS || path.join(BUILD, 'kelvo-harness');
function harnessMissing() {
  return fs.existsSync(HARNESS) ? false : 'test harness not built: ' + HARNESS + ' is missing (build it, or set KELVO_HARNESS)';
}
function startHarness({ kind, exe, configHome, args = [], env = {} }) {
  const { spawn } = require('child_process');
  const child = spawn(HARNESS, ['--kind', kind, '--exe', exe, ...args], {
    env: Object.assign({}, process.env, { XDG_CONFIG_HOME: configHome }, env),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error('harness exited with ' + code + ' before printing its address')));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const lines = out.split('\n');
      if (lines.length > 1) resolve({ child, base: lines[0].trim().replace(/\/?$/, '/') });
    });
  });
}

// Answers the harness's next folder or file picker ('' = cancelled).
async function pick(base, chosen) {
  const res = await fetch(base + 'test/pick', { method: 'POST', body: JSON.stringify({ path: chosen }) });
  if (!res.ok) throw new Error('test/pick answered ' + res.status);
}

// Calls the hosted application directly, as the page would.
async function harnessCall(base, method, ...args) {
  const res = await fetch(base + 'call', { method: 'POST', body: JSON.stringify({ method, args }) });
  const answer = await res.json();
  if ('error' in answer) throw new Error(answer.error);
  return answer.result;
}

// A loopback FTP/FTPS/SFTP server from tests/publisher/servers.py; it stops
// when its standard input closes (stop(), or the end of this process).
function startLoopbackServer(kind, root, extra = []) {
  const { spawn } = require('child_process');
  const child = spawn('/usr/bin/python3', [path.join(ROOT, 'tests', 'publisher', 'servers.py'), kind, root, ...extra], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(kind + ' exited with ' + code + ': ' + out)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n')[0];
      if (!out.includes('\n')) return;
      if (!line.startsWith('READY ')) return reject(new Error(kind + ' did not start: ' + line));
      const fields = {};
      for (const word of line.slice(6).split(' ')) {
        const eq = word.indexOf('=');
        if (eq > 0) fields[word.slice(0, eq)] = word.slice(eq + 1);
      }
      const stop = () => new Promise((ok) => {
        if (child.exitCode !== null) return ok();
        child.removeAllListeners('exit');
        child.once('exit', ok);
        child.stdin.end();
      });
      resolve({ fields, stop });
    });
  });
}

// ---- administration screen ----

// Chooses an option of a KelvoSelect through its popup, as a user does.
async function chooseOption(page, select, text) {
  await page.click('#' + select + '-trigger');
  await page.click('#admin-select-popup .kelvo-select-option:text-is("' + text + '")');
}

// Types into the fields of a form: {id: value}.
async function fillProfile(page, fields) {
  for (const [id, value] of Object.entries(fields)) await page.fill('#' + id, value);
}

// Presses a hosting card button and answers the result line it ends with:
// the line is watched from before the press, through its "in progress" text
// when the action has one, until busy is off again.
async function hostingAction(page, button, progress) {
  await page.evaluate(() => {
    const line = document.getElementById('upload-result');
    window.__lines = [];
    if (window.__lineWatch) window.__lineWatch.disconnect();
    window.__lineWatch = new MutationObserver(() => window.__lines.push(line.textContent));
    window.__lineWatch.observe(line, { childList: true, characterData: true, subtree: true });
  });
  await page.click(button);
  await page.waitForFunction((progress) => {
    const lines = window.__lines;
    const last = lines[lines.length - 1];
    const started = progress ? lines.includes(progress) : lines.length > 0;
    return started && last !== progress && !document.body.classList.contains('busy');
  }, progress, { timeout: 60000 });
  return page.evaluate(() => {
    const line = document.getElementById('upload-result');
    return { text: line.textContent, error: line.dataset.error === 'true' };
  });
}

module.exports = {
  ROOT, FRONTEND, SHOTS, startServer, launchBrowser, openPage, waitStarted, playerState, screenshot, fakeBridgeScript, boundMethodNames, takeUnknownMethods,
  calls, emit, answer, toastText, harnessMissing, startHarness, pick, harnessCall, startLoopbackServer,
  chooseOption, fillProfile, hostingAction,
};
