'use strict';
// The breakdown's variants from groups.json: [name, style sheet text].
const groups = require('./groups.json');

function variants() {
  const out = [['all', ''], ['none', groups.hold]];
  for (const [name, selector] of Object.entries(groups.groups)) {
    out.push([name, groups.hold + '\n' + selector + ' { animation-play-state: running !important; }']);
  }
  return out;
}

module.exports = { variants };

if (require.main === module) console.log(JSON.stringify(variants()));
