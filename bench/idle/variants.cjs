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

function variants() {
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
