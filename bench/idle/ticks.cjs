'use strict';
// CPU ticks of a process tree from /proc: utime + stime of every live
// descendant of a process (optionally without the process itself).

const fs = require('fs');

const HZ = 100; // USER_HZ on Linux

function stat(pid) {
  try {
    const text = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    // fields after the name: state(3) ppid(4) ... utime(14) stime(15)
    return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) };
  } catch (e) {
    return null;
  }
}

function tree(root, opts = {}) {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (s) all.set(Number(name), s);
  }
  const inTree = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, s] of all) {
      if (!inTree.has(pid) && inTree.has(s.ppid)) {
        inTree.add(pid);
        grew = true;
      }
    }
  }
  if (opts.excludeRoot) inTree.delete(root);
  const out = { at: process.hrtime.bigint(), ticks: new Map() };
  for (const pid of inTree) if (all.has(pid)) out.ticks.set(pid, all.get(pid).ticks);
  return out;
}

// CPU share of one core between two samples; a process that started in
// between counts with all of its ticks, one that ended with none.
function share(before, after) {
  let used = 0;
  for (const [pid, t] of after.ticks) used += t - (before.ticks.get(pid) || 0);
  const seconds = Number(after.at - before.at) / 1e9;
  return { seconds: Number(seconds.toFixed(1)), ticks: used, share: used / HZ / seconds, processes: after.ticks.size };
}

module.exports = { tree, share };
