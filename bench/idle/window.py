#!/usr/bin/env python3
"""CPU share of the idle player page in the product's own window.

Runs inside an X server (bench/idle/run.sh starts Xvfb and openbox). For each
case a fresh kelvo-player starts with its own user folders (no release
source), the page settles, and the CPU ticks of the whole process tree (the
launcher and its WebKit processes) are counted over the window. Prints one
JSON line per case.

    window.py PLAYER XWIN SECONDS SETTLE CASE...
    CASE: home | minimised | splash | settings | unfocused | game | reduced

unfocused: another window holds the focus from 15 s before the count;
game: a stand-in game started through the page's Launch runs (it sleeps);
reduced: GTK's animations are off (its settings file), which the page reads
as a wish for reduced motion.

The page is watched and driven through WebKitWebDriver (the program starts
with --automation; the driver is not counted): each case waits until the
page reports its start-up finished, which takes from 3 s to half a minute
on a loaded machine, then lets it settle.
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# Waiting and loopback ports as the window tests do them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests',
                                'shell'))
from desktop import free_port, until  # noqa: E402

HZ = os.sysconf('SC_CLK_TCK')
TITLE = 'Kelvo Updater'


def proc_table():
    table = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                text = f.read()
        except OSError:
            continue
        rest = text[text.rindex(')') + 2:].split()
        table[int(name)] = (int(rest[1]), int(rest[11]) + int(rest[12]))
    return table


def tree_ticks(root):
    table = proc_table()
    members = {root}
    grew = True
    while grew:
        grew = False
        for pid, (ppid, _) in table.items():
            if pid not in members and ppid in members:
                members.add(pid)
                grew = True
    return time.monotonic(), {pid: table[pid][1] for pid in members if pid in table}


def share(before, after):
    used = sum(t - before[1].get(pid, 0) for pid, t in after[1].items())
    seconds = after[0] - before[0]
    return {'seconds': round(seconds, 1), 'ticks': used, 'share': used / HZ / seconds,
            'processes': len(after[1])}


class X:
    """The few X11 calls the bench needs: iconify a window like a user would."""

    def __init__(self):
        self.lib = ctypes.cdll.LoadLibrary('libX11.so.6')
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        self.lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError('no X display')

    def iconify(self, window):
        self.lib.XIconifyWindow(self.dpy, window, self.lib.XDefaultScreen(self.dpy))
        self.lib.XFlush(self.dpy)


class Player:
    def __init__(self, exe, xwin, reduced=False):
        self.xwin = xwin
        self.root = tempfile.mkdtemp(prefix='kelvo-idle-')
        folder = os.path.join(self.root, 'launcher')
        os.makedirs(folder)
        self.exe = os.path.join(folder, 'kelvo-player')
        shutil.copy2(exe, self.exe)
        dirs = {k: os.path.join(self.root, k) for k in ('config', 'data', 'cache', 'home', 'runtime')}
        for d in dirs.values():
            os.makedirs(d, mode=0o700, exist_ok=True)
        if reduced:
            os.makedirs(os.path.join(dirs['config'], 'gtk-3.0'))
            with open(os.path.join(dirs['config'], 'gtk-3.0', 'settings.ini'), 'w') as f:
                f.write('[Settings]\ngtk-enable-animations=0\n')
        env = {
            'PATH': os.environ.get('PATH', '/usr/bin:/bin'),
            'DISPLAY': os.environ.get('DISPLAY', ''),
            'XAUTHORITY': os.environ.get('XAUTHORITY', ''),
            'LANG': 'C.UTF-8',
            'HOME': dirs['home'],
            'XDG_CONFIG_HOME': dirs['config'],
            'XDG_DATA_HOME': dirs['data'],
            'XDG_CACHE_HOME': dirs['cache'],
            'XDG_RUNTIME_DIR': dirs['runtime'],
            'GSETTINGS_BACKEND': 'memory',
            'NO_AT_BRIDGE': '1',
        }
        for name in ('WEBKIT_DISABLE_COMPOSITING_MODE', 'WEBKIT_FORCE_COMPOSITING_MODE',
                     'WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'WEBKIT_DISABLE_DMABUF_RENDERER', 'LIBGL_ALWAYS_SOFTWARE'):
            if name in os.environ:
                env[name] = os.environ[name]
        self.inspector = free_port()
        env['WEBKIT_INSPECTOR_SERVER'] = '127.0.0.1:%d' % self.inspector
        args = [self.exe, '--automation']
        self.log = open(os.path.join(self.root, 'launcher.log'), 'w')
        self.proc = subprocess.Popen(args, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.driver = None
        self.win = until(self.window, 'the window')

    def window(self):
        out = subprocess.run([self.xwin, 'list'], capture_output=True, text=True).stdout
        for line in out.splitlines():
            w = json.loads(line)
            if w.get('pid') == self.proc.pid and w.get('title') == TITLE and w.get('viewable'):
                return w
        return None

    def attach(self):
        port = free_port()
        self.driver = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port,
                                        '--target=127.0.0.1:%d' % self.inspector],
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.base = 'http://127.0.0.1:%d' % port

        def session():
            try:
                return self.request('POST', '/session', {'capabilities': {}})
            except OSError:
                return None
        self.session = until(session, 'the WebDriver session')['value']['sessionId']

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(req, timeout=120) as f:
                return json.loads(f.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def run(self, body, *args):
        script = 'const done = arguments[arguments.length - 1];\n' + body
        answer = self.request('POST', '/session/%s/execute/async' % self.session,
                              {'script': script, 'args': list(args)})
        return answer['value']

    def call(self, method, *args):
        return self.run('''window.kelvo.App[arguments[0]](...arguments[1]).then(
            (r) => done(['ok', r === undefined ? null : r]), (e) => done(['error', String(e.message || e)]));''',
                        method, list(args))

    def start_game(self):
        """A stand-in game (it sleeps) started as the play button does."""
        state = self.call('State')[1]
        profile = next(p for p in state['config']['profiles'] if p['id'] == state['settings']['selected'])
        folder = os.path.join(self.root, 'game')
        self.game_pid = os.path.join(self.root, 'game.pid')
        exe = os.path.join(folder, *profile['executable'].split('/'))
        os.makedirs(os.path.dirname(exe))
        with open(exe, 'w') as f:
            f.write('#!/bin/sh\necho $$ > "%s"\nexec sleep 600\n' % self.game_pid)
        os.chmod(exe, 0o755)
        settings = dict(state['settings'], afterLaunch='nothing')
        settings['folders'] = dict(settings['folders'], **{profile['id']: folder})
        for answer in (self.call('SaveSettings', settings), self.call('Launch')):
            if answer[0] != 'ok':
                raise RuntimeError('the game did not start: %s' % answer)

    def started(self):
        return until(lambda: self.run('done(document.body.dataset.startup || "")') in
                     ('ready', 'failed', 'frozen'), 'the page to start', 120)

    def screenshot(self, path):
        """The X window's pixels, as a user sees them."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(['import', '-window', str(self.win['id']), path], check=True)

    def snapshot(self, path):
        """WebKit's own drawing of the page (WebDriver screenshot)."""
        import base64
        # drawing on the CPU, WebKit answers with the next frame it paints:
        # the page repaints a few times without a visible change meanwhile
        self.run('''let n = 0;
            const nudge = setInterval(() => {
              document.documentElement.style.outline = '1px solid rgba(0, 0, 0, ' + (n++ % 2 ? 0.001 : 0.002) + ')';
              if (n > 50) { clearInterval(nudge); document.documentElement.style.outline = ''; }
            }, 100);
            done(null);''')
        answer = self.request('GET', '/session/%s/screenshot' % self.session)
        with open(path, 'wb') as f:
            f.write(base64.b64decode(answer['value']))

    def stop(self):
        pidfile = getattr(self, 'game_pid', None)
        if pidfile and os.path.exists(pidfile):
            with open(pidfile) as f:
                try:
                    os.kill(int(f.read()), 15)
                except (OSError, ValueError):
                    pass
        if self.driver:
            self.driver.terminate()
            self.driver.wait()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.root, True)


def measure(exe, xwin, name, seconds, settle, shots):
    player = Player(exe, xwin, reduced=name == 'reduced')
    other = None
    try:
        player.attach()
        player.started()
        if name in ('splash', 'settings'):
            # the page again, asking for the frozen splash or the open dialog
            player.run('location.href = "index.html?screen=%s"; done(null)' % name)
            until(lambda: player.run('done(location.search)') == '?screen=' + name, 'the new page')
            player.started()
        if name == 'settings':
            until(lambda: player.run('done(!!document.querySelector("dialog#settings[open]"))'),
                  'the settings dialog')
        if name == 'minimised':
            X().iconify(player.win['id'])
            until(lambda: not player.window(), 'the window to be minimised')
        if name == 'reduced' and not player.run(
                'done(matchMedia("(prefers-reduced-motion: reduce)").matches)'):
            raise RuntimeError('the page does not see the wish for reduced motion')
        if name == 'game':
            player.start_game()
        time.sleep(settle)
        if name == 'unfocused':
            other = subprocess.Popen([xwin, 'other', 'Kelvo bench other window'], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            other.stdout.readline()
            time.sleep(15)
        if shots and name != 'minimised':
            player.screenshot(os.path.join(shots, 'window-%s.png' % name))
        before = tree_ticks(player.proc.pid)
        time.sleep(seconds)
        after = tree_ticks(player.proc.pid)
        result = {'engine': 'window', 'case': name}
        result.update(share(before, after))
        return result
    finally:
        if other:
            other.stdin.close()
            other.wait(30)
        player.stop()


def main():
    exe, xwin, seconds, settle, *cases = sys.argv[1:]
    shots = os.environ.get('KELVO_IDLE_SHOTS')
    for name in cases:
        print(json.dumps(measure(exe, xwin, name, float(seconds), float(settle), shots)), flush=True)


if __name__ == '__main__':
    main()
