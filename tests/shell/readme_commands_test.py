#!/usr/bin/env python3
"""The README's run command, run exactly as a newcomer types it.

Run inside Xvfb from the source tree (see shell_tests.cmake). `bash
scripts/run.sh` builds (a no-op after the test build), starts the demo
publisher and opens the shipped player window; the test uses that window as a
player would: it presses the quick check, waits for the demo client to
arrive, presses play, closes the window, and expects the script to end
cleanly with the demo server gone. While the player is open it also starts
the administrator against the demo with the README's command, as written.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import desktop
from desktop import port_open, until

SOURCE = XWIN = ''


def windows():
    return desktop.windows(XWIN)


def window(title, viewable=True):
    """The top-level window with that title (shown, unless `viewable` is
    False: the player minimises itself when the game starts)."""
    for w in windows():
        if w['title'] == title and w['width'] > 100 and (w['viewable'] or not viewable):
            return w
    return None


def click(w, fx, fy):
    """A real pointer press at a point of the window given as fractions of
    its size."""
    x, y = w['x'] + int(w['width'] * fx), w['y'] + int(w['height'] * fy)
    subprocess.run([XWIN, 'drag', str(x), str(y), str(x), str(y)], check=True)


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as f:
            return f.status == 200
    except OSError:
        return False


def readme_command(heading_words):
    """The indented command block of the README that follows the paragraph
    containing `heading_words`."""
    with open(os.path.join(SOURCE, 'README.md'), encoding='utf-8') as f:
        text = f.read()
    at = text.index(heading_words)
    block = re.search(r'\n\n((?:    .+\n)+)', text[at:])
    return '\n'.join(line[4:] for line in block.group(1).splitlines())


# Where the action row's buttons sit in the player window (fractions of its
# width and height): the quick check at the right, play in the middle of the
# column beside the menu.
QUICK_CHECK = (0.805, 0.93)
PLAY = (0.58, 0.93)


class RunCommand(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='kelvo-readme-')
        runtime = os.path.join(self.tmp, 'runtime')
        os.makedirs(runtime, mode=0o700)
        # The user's own folders stay untouched: the demo keeps the
        # launcher's settings in build/demo, the rest goes here.
        self.env = dict(os.environ, HOME=os.path.join(self.tmp, 'home'),
                        XDG_DATA_HOME=os.path.join(self.tmp, 'data'),
                        XDG_CACHE_HOME=os.path.join(self.tmp, 'cache'),
                        XDG_RUNTIME_DIR=runtime, GSETTINGS_BACKEND='memory', NO_AT_BRIDGE='1')
        self.env.pop('XDG_CONFIG_HOME', None)

    def test_run_command_opens_the_player_against_the_demo(self):
        command = readme_command('Build and run the launcher:')
        self.assertEqual(command, 'bash scripts/setup.sh && bash scripts/run.sh')
        # The packages are installed by the test command already; the rest
        # of the line runs as written.
        run = subprocess.Popen(['bash', '-c', command.split('&&', 1)[1].strip()], cwd=SOURCE,
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, start_new_session=True)
        self.addCleanup(lambda: run.poll() is None and os.killpg(run.pid, 9))
        lines = []

        def read():
            for line in run.stdout:
                lines.append(line.rstrip('\n'))
        threading.Thread(target=read, daemon=True).start()
        self.addCleanup(run.stdout.close)

        def printed(prefix):
            return next((l[len(prefix):] for l in lines if l.startswith(prefix)), None)
        site = until(lambda: printed('Demo publisher on ') or (run.poll() is not None and 'ended'),
                     'the demo publisher', limit=900)
        self.assertNotEqual(site, 'ended', '\n'.join(lines[-40:]))
        player = until(lambda: printed('Player launcher: '), 'the player launcher line')
        port = int(re.match(r'http://127\.0\.0\.1:(\d+)/$', site).group(1))
        self.assertTrue(answers(site + 'launcher.json'), 'the demo publisher serves launcher.json')
        client = os.path.dirname(player)
        self.assertEqual(client, os.path.join(SOURCE, 'build', 'demo', 'client'))

        win = until(lambda: window('Kelvo Updater'), 'the player window')

        # The home page, once the splash has given way, answers the quick
        # check: the demo client arrives from the demo publisher.
        readme = os.path.join(client, 'readme.txt')

        def pressed_check():
            if not os.path.exists(readme):
                click(window('Kelvo Updater') or win, *QUICK_CHECK)
                time.sleep(3)
            return os.path.exists(readme)
        until(pressed_check, 'the demo update after pressing the quick check', limit=300)
        with open(readme, encoding='utf-8') as f:
            self.assertIn('demo publisher', f.read())

        # The administrator against the demo, with the README's command.
        admin = readme_command('The administrator edition against the demo')
        self.assertIn('build/kelvo-admin', admin)
        admin_run = subprocess.Popen(['bash', '-c', admin], cwd=SOURCE, env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: admin_run.poll() is None and admin_run.kill())
        admin_win = until(lambda: window('Kelvo Admin'), 'the administrator window', limit=120)
        self.assertTrue(os.path.isdir(os.path.join(SOURCE, 'build/demo/config/KelvoOwnLauncher/admin')),
                        'the administrator keeps its data in the demo folder')

        def admin_closed():
            if admin_run.poll() is None:
                subprocess.run([XWIN, 'close', str(admin_win['id'])], check=False)
                time.sleep(1)
            return admin_run.poll() is not None
        until(admin_closed, 'the administrator to close')
        self.assertEqual(admin_run.returncode, 0)

        # Play: the demo game starts (once the update has ended and the
        # buttons are enabled again).
        started = os.path.join(client, 'game-started.txt')

        def pressed_play():
            if not os.path.exists(started):
                click(window('Kelvo Updater') or win, *PLAY)
                time.sleep(2)
            return os.path.exists(started)
        until(pressed_play, 'the demo game after pressing play', limit=120)
        game = until(lambda: [w for w in windows() if w['title'] == 'Kelvo demo game'], 'the game window')
        for w in game:
            if w['pid']:
                os.kill(w['pid'], 15)

        # Closing the window ends the script and the demo publisher.
        def closed():
            w = window('Kelvo Updater', viewable=False)
            if w and run.poll() is None:
                subprocess.run([XWIN, 'close', str(w['id'])], check=False)
                time.sleep(1)
            return run.poll() is not None
        until(closed, 'scripts/run.sh to end after the window closed')
        self.assertEqual(run.returncode, 0, '\n'.join(lines[-40:]))
        self.assertFalse(port_open(port), 'the demo publisher is gone')


def main():
    global SOURCE, XWIN
    parser = argparse.ArgumentParser()
    parser.add_argument('--source', required=True)
    parser.add_argument('--xwin', required=True)
    opts, rest = parser.parse_known_args()
    SOURCE, XWIN = os.path.abspath(opts.source), os.path.abspath(opts.xwin)
    wm = subprocess.Popen(['openbox', '--sm-disable'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        wm.terminate()
        wm.wait()


if __name__ == '__main__':
    main()
