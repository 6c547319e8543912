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

function copy(from, to) {
  const source = path.join(modules, from);
  if (!fs.existsSync(source)) throw new Error('missing ' + from + ' (run npm ci first)');
  const target = path.join(vendor, to);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(source, target);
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
  fs.mkdirSync(path.join(vendor, 'fonts', name), { recursive: true });
  for (const file of files) fs.copyFileSync(path.join(dir, 'files', file), path.join(vendor, 'fonts', name, file));
  fs.writeFileSync(path.join(vendor, 'fonts', name + '.css'), css);
}

function writeLanguages() {
  const code = fs.readFileSync(path.join(frontend, 'visual-config.js'), 'utf8');
  const sandbox = {};
  vm.runInNewContext(code + '\nthis.strings = KELVO_STRINGS;', sandbox);
  const target = path.join(frontend, 'assets', 'lang.json');
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, JSON.stringify(sandbox.strings, null, 2) + '\n');
}

fs.rmSync(vendor, { recursive: true, force: true });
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
console.log('prepare-ui: vendor and lang.json written');
