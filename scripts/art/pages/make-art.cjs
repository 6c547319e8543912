#!/usr/bin/env node
'use strict';
// Draws the home page artwork as SVG (window background, the layered logo,
// the sidebar emblem and icons, card frames, the news picture) and renders
// the raster files the page names with Debian's chromium.
//   node scripts/art/pages/make-art.cjs
// Every shape comes from the seeded generators below, so a run reproduces
// the same pictures.

const fs = require('fs');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const ASSETS = path.join(ROOT, 'frontend', 'assets');

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const f = (n) => Math.round(n * 10) / 10;

// ---- landscape pieces ------------------------------------------------------

function stars(r, w, h, count) {
  let out = '';
  for (let i = 0; i < count; i++) {
    const x = r() * w;
    const y = r() * h;
    const s = r() < 0.08 ? 1.6 + r() : 0.4 + r() * 0.8;
    const o = 0.25 + r() * 0.75;
    out += `<circle cx="${f(x)}" cy="${f(y)}" r="${f(s)}" fill="#dff3ff" opacity="${f(o)}"/>`;
    if (s > 1.6) out += `<path d="M${f(x - s * 4)} ${f(y)}H${f(x + s * 4)}M${f(x)} ${f(y - s * 4)}V${f(y + s * 4)}" stroke="#cfeaff" stroke-width="0.6" opacity="${f(o * 0.7)}"/>`;
  }
  return out;
}

// Midpoint displacement gives natural ridge lines.
function ridge(r, w, base, amp, rough) {
  let pts = [[-40, base - r() * amp * 0.5], [w + 40, base - r() * amp * 0.5]];
  let spread = amp * 1.5;
  while (pts.length < 129) {
    const next = [pts[0]];
    for (let i = 1; i < pts.length; i++) {
      const [x0, y0] = pts[i - 1];
      const [x1, y1] = pts[i];
      next.push([(x0 + x1) / 2, (y0 + y1) / 2 + (r() - 0.5) * spread], pts[i]);
    }
    pts = next;
    spread *= rough;
  }
  return pts.map(([x, y]) => [x, Math.max(base - amp * 1.1, Math.min(base + amp * 0.25, y))]);
}

let mountainId = 0;
function mountains(r, w, h, base, amp, top, bottom, rim, rough) {
  const pts = ridge(r, w, base, amp, rough);
  const id = 'm' + mountainId++;
  let line = '';
  pts.forEach(([x, y], i) => { line += (i ? 'L' : 'M') + f(x) + ' ' + f(y); });
  let out = `<linearGradient id="${id}" x1="0" y1="${f(base - amp)}" x2="0" y2="${f(base + amp * 0.7)}" gradientUnits="userSpaceOnUse">` +
    `<stop offset="0" stop-color="${top}"/><stop offset="1" stop-color="${bottom}"/></linearGradient>`;
  out += `<path d="${line}L${w + 40} ${h}L-40 ${h}Z" fill="url(#${id})"/>`;
  if (rim) out += `<path d="${line}" fill="none" stroke="${rim}" stroke-width="1.6" opacity="0.55" filter="url(#blur3)"/>`;
  return out;
}

function citadel(x, y, s, fill, glow) {
  // A frozen citadel: towers with needle spires and lit windows.
  const towers = [[-70, 60, 10], [-44, 105, 13], [-18, 80, 11], [0, 150, 16], [22, 95, 12], [46, 120, 13], [72, 70, 10]];
  let out = `<g transform="translate(${x} ${y}) scale(${s})">`;
  out += `<path d="M-95 0 L-95 -40 L95 -40 L95 0Z" fill="${fill}"/>`;
  towers.forEach(([tx, th, tw]) => {
    out += `<path d="M${tx - tw / 2} 0V${-th}L${tx} ${-th - tw * 3.2}L${tx + tw / 2} ${-th}V0Z" fill="${fill}"/>`;
    out += `<rect x="${tx - 1.4}" y="${-th + 14}" width="2.8" height="6" fill="${glow}" opacity="0.9"/>`;
    if (th > 90) out += `<rect x="${tx - 1.4}" y="${-th + 40}" width="2.8" height="6" fill="${glow}" opacity="0.7"/>`;
  });
  out += `<circle cx="0" cy="-190" r="3" fill="${glow}"/><circle cx="0" cy="-190" r="14" fill="${glow}" opacity="0.18"/>`;
  return out + '</g>';
}

function aurora(r, w, y, hue, opacity) {
  // the blur filter covers the whole picture so the glow is never clipped
  let d = `M-50 ${y}`;
  for (let x = 0; x <= w + 100; x += 120) d += `Q${f(x + 60)} ${f(y - 60 + r() * 120)} ${f(x + 120)} ${f(y - 20 + r() * 40)}`;
  return `<path d="${d}" fill="none" stroke="${hue}" stroke-width="${f(40 + r() * 30)}" opacity="${opacity}" filter="url(#blur30)"/>`;
}

function snowfall(r, w, h, count) {
  let out = '';
  for (let i = 0; i < count; i++) out += `<circle cx="${f(r() * w)}" cy="${f(r() * h)}" r="${f(0.6 + r() * 1.6)}" fill="#eaf7ff" opacity="${f(0.15 + r() * 0.45)}"/>`;
  return out;
}

function defs() {
  return `<defs>
    <filter id="blur30" filterUnits="userSpaceOnUse" x="-100" y="-200" width="3000" height="2000"><feGaussianBlur stdDeviation="30"/></filter>
    <filter id="blur8"><feGaussianBlur stdDeviation="8"/></filter>
    <filter id="blur3" filterUnits="userSpaceOnUse" x="-100" y="-100" width="3000" height="2000"><feGaussianBlur stdDeviation="3"/></filter>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#02050d"/><stop offset="0.45" stop-color="#071430"/>
      <stop offset="0.75" stop-color="#0d2a52"/><stop offset="1" stop-color="#16426e"/>
    </linearGradient>
    <radialGradient id="moon" cx="0.4" cy="0.38" r="0.65">
      <stop offset="0" stop-color="#f3fbff"/><stop offset="0.55" stop-color="#a9d7f2"/><stop offset="1" stop-color="#3d6f99"/>
    </radialGradient>
    <radialGradient id="halo"><stop offset="0" stop-color="#8fd3ff" stop-opacity="0.45"/><stop offset="1" stop-color="#8fd3ff" stop-opacity="0"/></radialGradient>
    <linearGradient id="mist" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#1b4f7e" stop-opacity="0"/><stop offset="1" stop-color="#06101f" stop-opacity="0.95"/></linearGradient>
  </defs>`;
}

function landscape(w, h, seed, opts) {
  const r = rng(seed);
  let svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">${defs()}`;
  svg += `<rect width="${w}" height="${h}" fill="url(#sky)"/>`;
  svg += stars(r, w, h * 0.7, opts.stars);
  svg += aurora(r, w, h * 0.22, '#38e0d0', 0.28) + aurora(r, w, h * 0.3, '#3f8cff', 0.3) + aurora(r, w, h * 0.16, '#9b7bff', 0.14);
  if (opts.moon) {
  const [mx, my, mr] = opts.moon;
  svg += `<circle cx="${mx}" cy="${my}" r="${mr * 3}" fill="url(#halo)"/>`;
  svg += `<circle cx="${mx}" cy="${my}" r="${mr}" fill="url(#moon)"/>`;
  svg += `<circle cx="${mx - mr * 0.3}" cy="${my + mr * 0.2}" r="${mr * 0.16}" fill="#7fa9c8" opacity="0.35"/><circle cx="${mx + mr * 0.35}" cy="${my - mr * 0.25}" r="${mr * 0.1}" fill="#7fa9c8" opacity="0.3"/>`;
  svg += `<ellipse cx="${mx}" cy="${my}" rx="${mr * 1.9}" ry="${mr * 0.35}" fill="none" stroke="#bfe6ff" stroke-width="2" opacity="0.35" transform="rotate(-14 ${mx} ${my})"/>`;
  }
  svg += mountains(r, w, h, h * 0.56, h * 0.3, '#3f74a6', '#0c2140', '#d9f2ff', 0.64);
  if (opts.citadel) svg += citadel(opts.citadel[0], opts.citadel[1], opts.citadel[2], '#0b1d38', '#aee9ff');
  svg += mountains(r, w, h, h * 0.74, h * 0.18, '#24527f', '#07162b', '#a8d8f5', 0.62);
  svg += `<rect y="${h * 0.55}" width="${w}" height="${h * 0.45}" fill="url(#mist)"/>`;
  svg += mountains(r, w, h, h * 0.9, h * 0.1, '#0c2038', '#040a15', '#5f95c4', 0.6);
  svg += snowfall(r, w, h, opts.snow);
  return svg + '</svg>';
}

// ---- logo ------------------------------------------------------------------

const ICE = `<linearGradient id="ice" x1="0" y1="0" x2="0.3" y2="1">
  <stop offset="0" stop-color="#ffffff"/><stop offset="0.35" stop-color="#c9efff"/>
  <stop offset="0.7" stop-color="#5fb8ec"/><stop offset="1" stop-color="#1d5e99"/></linearGradient>`;

const LETTERS = {
  k: 'M6 4H22V36L46 4H64L38 40L66 86H47L28 54L22 62V86H6Z',
  e: 'M6 4H58V18H23V37H52V51H23V72H60V86H6Z',
  l: 'M6 4H23V71H58V86H6Z',
  v: 'M2 4H20L34 62L48 4H66L43 86H25Z',
  o: 'M22 4H46L64 22V68L46 86H22L4 68V22ZM27 19L20 26V64L27 71H41L48 64V26L41 19Z',
};

function letterSvg(d) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="70" height="90" viewBox="0 0 70 90"><defs>${ICE}
  <linearGradient id="facet" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#fff" stop-opacity="0.55"/><stop offset="0.5" stop-color="#fff" stop-opacity="0"/></linearGradient></defs>
  <path d="${d}" fill="#04101f" transform="translate(2 3)" opacity="0.6"/>
  <path d="${d}" fill="url(#ice)" fill-rule="evenodd" stroke="#e8f8ff" stroke-width="1.4" stroke-linejoin="miter"/>
  <path d="${d}" fill="url(#facet)" fill-rule="evenodd"/></svg>`;
}

function crystalSvg() {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="240" height="240" viewBox="0 0 240 240"><defs>
  <radialGradient id="g"><stop offset="0" stop-color="#bfefff" stop-opacity="0.8"/><stop offset="0.5" stop-color="#3aa6ff" stop-opacity="0.25"/><stop offset="1" stop-color="#1a4f9c" stop-opacity="0"/></radialGradient>
  <linearGradient id="c" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#e9fbff"/><stop offset="0.5" stop-color="#71c9ff"/><stop offset="1" stop-color="#16407a"/></linearGradient></defs>
  <circle cx="120" cy="120" r="118" fill="url(#g)"/>
  <g opacity="0.9"><path d="M120 18L164 92L120 222L76 92Z" fill="url(#c)" opacity="0.85"/>
  <path d="M120 18L164 92L120 110Z" fill="#fff" opacity="0.35"/><path d="M120 18L76 92L120 110Z" fill="#9fdcff" opacity="0.3"/>
  <path d="M76 92L120 110L120 222Z" fill="#0d3566" opacity="0.35"/>
  <path d="M58 110L40 78L70 86Z M182 110L200 78L170 86Z" fill="#bfe9ff" opacity="0.7"/></g>
  <path d="M120 4V236M4 120H236M38 38L202 202M202 38L38 202" stroke="#dff6ff" stroke-width="0.8" opacity="0.25"/></svg>`;
}

function captionSvg() {
  // A frost filigree under the letters.
  let d = '';
  for (const s of [-1, 1]) {
    d += `M${150 + s * 20} 14C${150 + s * 60} 4 ${150 + s * 90} 26 ${150 + s * 140} 12`;
    d += `M${150 + s * 48} 10L${150 + s * 58} 2M${150 + s * 84} 17L${150 + s * 96} 9M${150 + s * 116} 15L${150 + s * 126} 22`;
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="300" height="28" viewBox="0 0 300 28">
  <path d="${d}" fill="none" stroke="#bfe9ff" stroke-width="1.6" stroke-linecap="round"/>
  <path d="M150 3L158 14L150 25L142 14Z" fill="#e8f8ff"/><path d="M150 8L154 14L150 20L146 14Z" fill="#5fb8ec"/></svg>`;
}

function emblemSvg() {
  const hex = (r) => Array.from({ length: 6 }, (_, i) => {
    const a = Math.PI / 6 + (i * Math.PI) / 3;
    return `${f(60 + r * Math.cos(a))} ${f(60 + r * Math.sin(a))}`;
  }).join('L');
  let flake = '';
  for (let i = 0; i < 6; i++) {
    flake += `<g transform="rotate(${i * 60} 60 60)"><path d="M60 60V22M60 34L52 26M60 34L68 26M60 46L54 40M60 46L66 40" stroke="#e8f8ff" stroke-width="3" stroke-linecap="round" fill="none"/></g>`;
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="120" viewBox="0 0 120 120"><defs>${ICE}
  <radialGradient id="core"><stop offset="0" stop-color="#163e6e"/><stop offset="1" stop-color="#061226"/></radialGradient></defs>
  <path d="M${hex(56)}Z" fill="url(#ice)"/><path d="M${hex(50)}Z" fill="url(#core)"/>
  <path d="M${hex(44)}Z" fill="none" stroke="#5fb8ec" stroke-width="1.2" opacity="0.7"/>${flake}
  <circle cx="60" cy="60" r="7" fill="#ffffff"/><circle cx="60" cy="60" r="12" fill="#8fd8ff" opacity="0.35"/></svg>`;
}

// ---- cards -----------------------------------------------------------------

function frameSvg(color, light) {
  const outer = 'M55.5 3L104 24V86L55.5 107L7 86V24Z';
  const inner = 'M55.5 10L97 28V82L55.5 100L14 82V28Z';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="111" height="110" viewBox="0 0 111 110"><defs>
  <linearGradient id="rim" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${light}"/><stop offset="0.5" stop-color="${color}"/><stop offset="1" stop-color="#0b1a30"/></linearGradient>
  <radialGradient id="glass" cx="0.5" cy="0.3" r="0.8"><stop offset="0" stop-color="${color}" stop-opacity="0.35"/><stop offset="0.6" stop-color="#081428" stop-opacity="0.92"/><stop offset="1" stop-color="#040a16" stop-opacity="0.96"/></radialGradient></defs>
  <path d="${outer}" fill="url(#rim)"/><path d="${inner}" fill="url(#glass)"/>
  <path d="${inner}" fill="none" stroke="${light}" stroke-width="0.8" opacity="0.6"/>
  <path d="M55.5 3L62 8H49Z M55.5 107L62 102H49Z" fill="#ffffff" opacity="0.8"/>
  <path d="M14 28L55.5 10L97 28" fill="none" stroke="#ffffff" stroke-width="1" opacity="0.35"/></svg>`;
}

// ---- sidebar icons -----------------------------------------------------------

const ICONS = [
  // account: a hooded figure
  '<circle cx="32" cy="23" r="9"/><path d="M14 52C14 40 22 34 32 34C42 34 50 40 50 52Z"/>',
  // registration: a scroll and a quill
  '<path d="M16 14H42V48H16Z" opacity="0.9"/><path d="M20 22H38M20 29H38M20 36H32" stroke="#0a1b34" stroke-width="2.4"/><path d="M50 10C40 16 36 30 34 44L37 45C41 34 46 22 50 10Z"/>',
  // support: a speech bubble
  '<path d="M12 16H52V42H30L20 52V42H12Z"/><circle cx="23" cy="29" r="3" fill="#0a1b34"/><circle cx="32" cy="29" r="3" fill="#0a1b34"/><circle cx="41" cy="29" r="3" fill="#0a1b34"/>',
  // streams: a play sign in a crystal
  '<path d="M32 8L54 32L32 56L10 32Z"/><path d="M27 22L42 32L27 42Z" fill="#0a1b34"/>',
  // donate: a faceted gem
  '<path d="M18 14H46L56 26L32 54L8 26Z"/><path d="M8 26H56M24 14L20 26L32 54L44 26L40 14" stroke="#0a1b34" stroke-width="1.6" fill="none" opacity="0.7"/>',
];

function iconSvg(body) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><defs>${ICE}
  <filter id="glow"><feGaussianBlur stdDeviation="2" result="b"/><feMerge><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge></filter></defs>
  <g fill="url(#ice)" filter="url(#glow)">${body}</g></svg>`;
}

// ---- output ------------------------------------------------------------------

function write(rel, text) {
  const file = path.join(ASSETS, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

async function render(jobs) {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({ executablePath: process.env.KELVO_CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--disable-gpu'] });
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  for (const job of jobs) {
    await page.setViewportSize({ width: job.w, height: job.h });
    await page.setContent(`<html><body style="margin:0;background:transparent">${job.svg}</body></html>`);
    const file = path.join(ASSETS, job.out);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const type = job.out.endsWith('.jpg') ? 'jpeg' : 'png';
    await page.screenshot({ path: file, type, quality: type === 'jpeg' ? 84 : undefined, omitBackground: type === 'png' });
  }
  await browser.close();
}

async function main() {
  Object.entries(LETTERS).forEach(([name, d]) => write(`logo/letter-${name}.svg`, letterSvg(d)));
  write('logo/crystal.svg', crystalSvg());
  write('logo/caption.svg', captionSvg());
  write('logo/emblem.svg', emblemSvg());
  [['green', '#2fd27a', '#b8ffd6'], ['aqua', '#2fd6e0', '#c4fbff'], ['red', '#e0485a', '#ffc4cb'], ['blue', '#3f7fff', '#c4d8ff']]
    .forEach(([name, color, light]) => write(`cards/frame-${name}.svg`, frameSvg(color, light)));

  const jobs = [
    { out: 'bg/launcher-bg.jpg', w: 1400, h: 800, svg: landscape(1400, 800, 7, { stars: 420, snow: 90, citadel: [560, 560, 1.05] }) },
    { out: 'news/img.png', w: 640, h: 360, svg: landscape(640, 360, 31, { stars: 150, snow: 40, moon: [470, 90, 34], citadel: [230, 262, 0.7] }) },
  ];
  ICONS.forEach((body, i) => jobs.push({ out: `ico-${i + 1}.png`, w: 64, h: 64, svg: iconSvg(body) }));
  await render(jobs);
  console.log('art: written to frontend/assets');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
