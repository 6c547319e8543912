'use strict';
// The breakdown's variants from groups.json: [name, style sheet text,
// script]. The script variants run every animation on one page timer at a
// few rates (clock-probe.js); the next variant hands them back.
const fs = require('fs');
const path = require('path');
const groups = require('./groups.json');

const probe = fs.readFileSync(path.join(__dirname, 'clock-probe.js'), 'utf8');
const inline = fs.readFileSync(path.join(__dirname, 'inline-probe.js'), 'utf8');
const withRate = (text, rate) => text.replace(/\bRATE\b(?=\);\s*$)/, String(rate));
const clock = (rate) => withRate(probe, rate) + '\n' + withRate(inline, 0);

// KELVO_IDLE_VARIANTS=FILE measures the variants of a JSON list instead:
// [name, group, css], where group names an entry of groups.json (only its
// animations run), "all" (everything runs) or "none", and css is added on
// top, for trying out a change to the page's style sheets.
function fromFile(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8')).map(([name, group, css]) => {
    let hold = '';
    if (group === 'none') hold = groups.hold;
    else if (group !== 'all') {
      if (!(group in groups.groups)) throw new Error('unknown group ' + group);
      hold = groups.hold + '\n' + groups.groups[group] + ' { animation-play-state: running !important; }';
    }
    return [name, hold + '\n' + (css || ''), clock(0)];
  });
}

function variants() {
  if (process.env.KELVO_IDLE_VARIANTS) return fromFile(process.env.KELVO_IDLE_VARIANTS);
  const out = [['all', '', clock(0)], ['none', groups.hold, clock(0)]];
  for (const [name, selector] of Object.entries(groups.groups)) {
    out.push([name, groups.hold + '\n' + selector + ' { animation-play-state: running !important; }', clock(0)]);
  }
  for (const rate of [60, 30, 20]) out.push(['page timer ' + rate + ' Hz', '', clock(rate)]);
  for (const rate of [60, 30]) {
    out.push(['inline particles ' + rate + ' Hz', groups.hold + '\n.server__particles i { animation: none !important; }', clock(0) + '\n' + withRate(inline, rate)]);
  }
  return out;
}

module.exports = { variants };

if (require.main === module) console.log(JSON.stringify(variants()));
