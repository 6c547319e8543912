'use strict';
// The test harness serving the player page with the real application object
// and no release source, in its own temporary user folders.

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { chromium } = require('playwright-core');

// Resolves to { child, base } once the harness prints its address.
function startHarness(harnessPath, work) {
  const exeDir = path.join(work, 'launcher');
  fs.mkdirSync(exeDir, { recursive: true });
  const exe = path.join(exeDir, 'Kelvo Updater.exe');
  fs.writeFileSync(exe, 'launcher');
  const web = process.env.KELVO_IDLE_WEB ? ['--web', path.resolve(process.env.KELVO_IDLE_WEB)] : [];
  const child = spawn(harnessPath, ['--kind', 'player', '--exe', exe, ...web], {
    env: Object.assign({}, process.env, { XDG_CONFIG_HOME: path.join(work, 'config') }),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error('harness exited with ' + code)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const lines = out.split('\n');
      if (lines.length > 1) resolve({ child, base: lines[0].trim().replace(/\/?$/, '/') });
    });
  });
}

// The same software-rendering browser for every measurement.
const BROWSER_ARGS = ['--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking', '--no-first-run',
  '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-default-browser-check'];

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KELVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
  });
}

// A page of the player's window size in a fresh context of the browser.
async function newPlayerPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1130, height: 675 }, locale: 'ru-RU', ...options });
  context.setDefaultTimeout(120000);
  return context.newPage();
}

module.exports = { startHarness, launchBrowser, newPlayerPage };
