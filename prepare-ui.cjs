#!/usr/bin/env node
'use strict';
// Prepares the page tree: copies the page libraries and fonts installed by npm
// into frontend/vendor/ and writes frontend/assets/lang.json from the text
// table of visual-config.js. Needs only Node itself.

const fs = require('fs');
const path = require('path');
const vm = require('vm');

const root = __dirname;
const modules = path.join(root, 'node_modules');
const frontend = path.join(root, 'frontend');
const vendor = path.join(frontend, 'vendor');

// Files are rewritten only when their bytes change, so that a build after a
// build finds the page tree it embeds unchanged and has nothing to redo.
const written = new Set();
function put(target, bytes) {
  written.add(target);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const data = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
  try {
    if (fs.readFileSync(target).equals(data)) return;
  } catch (e) {
    // missing: written below
  }
  fs.writeFileSync(target, data);
}

// Removes what an earlier run left in the vendor folder and this one did not write.
function prune(dir) {
  if (!fs.existsSync(dir)) return;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      prune(full);
      if (fs.readdirSync(full).length === 0) fs.rmdirSync(full);
    } else if (!written.has(full)) {
      fs.rmSync(full, { force: true });
    }
  }
}

function copy(from, to) {
  const source = path.join(modules, from);
  if (!fs.existsSync(source)) throw new Error('missing ' + from + ' (run npm ci first)');
  put(path.join(vendor, to), fs.readFileSync(source));
}

// Copies a font package's style sheets for the given weights (each holds every
// subset with its unicode range), merged into one file, with the woff2 files
// they name; the woff fallbacks are dropped.
function fontFamily(pkg, weights, name) {
  const dir = path.join(modules, pkg);
  let css = '';
  for (const weight of weights) {
    const file = path.join(dir, weight + '.css');
    if (fs.existsSync(file)) css += fs.readFileSync(file, 'utf8') + '\n';
  }
  if (!css) throw new Error('missing ' + pkg + ' (run npm ci first)');
  css = css.replace(/,\s*url\([^)]*\.woff\)\s*format\('woff'\)/g, '');
  const files = new Set();
  css = css.replace(/url\(\.\/files\/([^)]+\.woff2)\)/g, (m, file) => {
    files.add(file);
    return 'url(' + name + '/' + file + ')';
  });
  for (const file of files) put(path.join(vendor, 'fonts', name, file), fs.readFileSync(path.join(dir, 'files', file)));
  put(path.join(vendor, 'fonts', name + '.css'), css);
}

function writeLanguages() {
  const code = fs.readFileSync(path.join(frontend, 'visual-config.js'), 'utf8');
  const sandbox = {};
  vm.runInNewContext(code + '\nthis.strings = KELVO_STRINGS;', sandbox);
  put(path.join(frontend, 'assets', 'lang.json'), JSON.stringify(sandbox.strings, null, 2) + '\n');
}

copy('popper.js/dist/umd/popper.min.js', 'popper.min.js');
copy('tippy.js/dist/tippy-bundle.iife.min.js', 'tippy-bundle.iife.min.js');
copy('tippy.js/animations/scale.css', 'tippy/scale.css');
const fa = '@fortawesome/fontawesome-free/';
for (const sheet of ['fontawesome', 'solid', 'brands', 'regular']) copy(fa + 'css/' + sheet + '.min.css', 'fontawesome/css/' + sheet + '.min.css');
for (const font of ['fa-solid-900', 'fa-brands-400', 'fa-regular-400']) {
  copy(fa + 'webfonts/' + font + '.woff2', 'fontawesome/webfonts/' + font + '.woff2');
  copy(fa + 'webfonts/' + font + '.ttf', 'fontawesome/webfonts/' + font + '.ttf');
}
fontFamily('@fontsource/philosopher', ['400', '700'], 'philosopher');
fontFamily('@fontsource/alegreya-sans-sc', ['400', '500', '700'], 'alegreya-sans-sc');
writeLanguages();
prune(vendor);
console.log('prepare-ui: vendor and lang.json written');
