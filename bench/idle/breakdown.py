#!/usr/bin/env python3
"""What each group of the idle home page's animations costs in the product's
own window (the launcher's whole process tree), the counterpart of
breakdown.cjs. Runs inside an X server; the variants come from
variants.cjs (one JSON list on its standard output).

    breakdown.py PLAYER XWIN SECONDS SETTLE
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window  # noqa: E402

HOLD = '''let style = document.getElementById("kelvo-bench-hold");
if (!style) {
  style = document.createElement("style");
  style.id = "kelvo-bench-hold";
  document.head.appendChild(style);
}
style.textContent = %s;
done(null);'''


def main():
    exe, xwin, seconds, settle = sys.argv[1:5]
    here = os.path.dirname(os.path.abspath(__file__))
    variants = json.loads(subprocess.run(['node', os.path.join(here, 'variants.cjs')],
                                         capture_output=True, text=True, check=True).stdout)
    player = window.Player(exe, xwin)
    try:
        player.attach()
        player.started()
        time.sleep(float(settle))
        for name, css, script in variants:
            player.run(HOLD % json.dumps(css))
            player.run(script + '\ndone(null);')
            time.sleep(1.5)
            before = window.tree_ticks(player.proc.pid)
            time.sleep(float(seconds))
            after = window.tree_ticks(player.proc.pid)
            result = {'engine': 'window', 'variant': name}
            result.update(window.share(before, after))
            print(json.dumps(result), flush=True)
    finally:
        player.stop()


if __name__ == '__main__':
    main()
