#!/usr/bin/env python3
"""Hero screenshots in the product's own window (run under an X server), for
comparing builds side by side: the page posed by pose.js (a fixed moment of
every animation) and, for the moving picture, a shot while the scene runs.

    window-shots.py PLAYER XWIN OUT
writes OUT/window-hero.png (posed, the hero crop), OUT/window-page.png,
OUT/window-running.png (the right runner on his way, live),
OUT/webkit-snapshot.png (WebKit's own snapshot of the posed page) and
OUT/window-splash.png (the splash frozen at 1.8 s).
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window  # noqa: E402

HERO = '945x417+185+52'


def main():
    exe, xwin, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'pose.js')) as f:
        pose = f.read()
    player = window.Player(exe, xwin)
    try:
        player.attach()
        player.started()
        window.until(lambda: player.run('done(document.getElementById("scene").dataset.phase)') == 'right',
                     'the right runner', 60)
        time.sleep(2)
        player.screenshot(os.path.join(out, 'window-running.png'))
        player.run(pose + '\ndone(null)')
        time.sleep(1)
        page = os.path.join(out, 'window-page.png')
        player.screenshot(page)
        player.snapshot(os.path.join(out, 'webkit-snapshot.png'))
        subprocess.run(['convert', page, '-crop', HERO, '+repage', os.path.join(out, 'window-hero.png')],
                       check=True)
        player.run('location.href = "index.html?screen=splash"; done(null)')
        window.until(lambda: player.run('done(location.search)') == '?screen=splash', 'the splash')
        player.started()
        time.sleep(2)
        player.screenshot(os.path.join(out, 'window-splash.png'))
    finally:
        player.stop()


if __name__ == '__main__':
    main()
