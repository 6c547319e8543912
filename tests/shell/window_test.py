#!/usr/bin/env python3
"""The real player and administrator executables in a real X server.

Run inside Xvfb (see shell_tests.cmake). Each launcher gets its own user
folders; the page is driven through WebKitWebDriver attached to the running
executable, and the window is observed and handled through X11 with the
kelvo-xwin helper, as a window manager and a user would.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import desktop
from desktop import free_port, port_open, until

PLAYER = ADMIN = XWIN = DEMO = FRONTEND = SHOTS = RELEASE_PLAYER = RELEASE_ADMIN = ''

CONTRACT_METHODS = sorted("""State Cancel WindowMinimize WindowToggleMaximize WindowClose OpenURL
SaveSettings ChooseFolder ChooseExe ClearCache Refresh RefreshStartup StartUpdate Launch SelfUpdate
AutoUpdateStartup CreatePlayerExe ExportConfig PrepareLauncher SaveAdmin Pack UploadPackage
TestUploadConnection ProbeUploadFingerprint GetWorkshop SetWorkshopRoot SaveInterface BuildWorkshop
PublishWorkshop""".split())

MIME = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
        '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.svg': 'image/svg+xml',
        '.webp': 'image/webp', '.gif': 'image/gif', '.woff2': 'font/woff2', '.woff': 'font/woff',
        '.ttf': 'font/ttf', '.otf': 'font/otf', '.ico': 'image/x-icon'}


def windows():
    return desktop.windows(XWIN)


def xwin(*args):
    subprocess.run([XWIN, *map(str, args)], check=True)


def pixels(path, box=None, channels='rgb'):
    """An image's pixels (or those of a box of it: width, height, left, top)
    as bytes, 8 bits a channel."""
    crop = ['-crop', '%dx%d+%d+%d' % box, '+repage'] if box else []
    return subprocess.run(['convert', path, *crop, '-depth', '8', channels + ':-'],
                          check=True, capture_output=True).stdout


def write_rgb(data, size, path):
    subprocess.run(['convert', '-size', '%dx%d' % size, '-depth', '8', 'rgb:-', path],
                   input=data, check=True)


class Loopback:
    """A loopback HTTP server that records requests; /launcher.json stalls
    until released and then answers 404."""

    def __init__(self):
        self.paths = []
        self.release = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                owner.paths.append(self.path)
                if self.path == '/launcher.json':
                    owner.release.wait(120)
                body = b'no'
                try:
                    self.send_response(404)
                    self.send_header('Content-Length', str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return 'http://127.0.0.1:%d%s' % (self.port, path)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class Launcher:
    """One started executable with its own user folders."""

    def __init__(self, test, exe, root, runtime=None, env=None, args=(), automation=True):
        self.test, self.exe, self.root = test, exe, root
        self.dirs = {k: os.path.join(root, k) for k in ('config', 'data', 'cache', 'home')}
        for d in self.dirs.values():
            os.makedirs(d, exist_ok=True)
        self.runtime = runtime or os.path.join(root, 'runtime')
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.env = {
            'PATH': os.environ.get('PATH', '/usr/bin:/bin'),
            'DISPLAY': os.environ.get('DISPLAY', ''),
            'XAUTHORITY': os.environ.get('XAUTHORITY', ''),
            'LANG': 'C.UTF-8',
            'HOME': self.dirs['home'],
            'XDG_CONFIG_HOME': self.dirs['config'],
            'XDG_DATA_HOME': self.dirs['data'],
            'XDG_CACHE_HOME': self.dirs['cache'],
            'XDG_RUNTIME_DIR': self.runtime,
            'GSETTINGS_BACKEND': 'memory',
            'NO_AT_BRIDGE': '1',
            # GTK and WebKit keep caches for the life of the process.
            'ASAN_OPTIONS': (os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':'),
            'UBSAN_OPTIONS': os.environ.get('UBSAN_OPTIONS', ''),
        }
        self.env.update(env or {})
        self.inspector = free_port()
        if automation:
            self.env['WEBKIT_INSPECTOR_SERVER'] = '127.0.0.1:%d' % self.inspector
        self.args = list(args) + (['--automation'] if automation else [])
        self.proc = self.driver = self.session = None
        self.log = open(os.path.join(root, 'launcher.log'), 'w')
        test.addCleanup(self.stop)

    # ---- process and window ----

    def start(self, title):
        self.proc = subprocess.Popen([self.exe, *self.args], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.title = title
        return until(self.window, 'the window "%s"' % title)

    def window(self, title=None):
        for w in windows():
            if w['pid'] == self.proc.pid and w['title'] == (title or self.title) and w['viewable']:
                return w
        return None

    def stop(self):
        if (self.proc and self.proc.poll() is not None and self.proc.returncode < 0
                and not self.log.closed):
            # Ended by a signal before the test let it go: show why.
            sys.stderr.write('\n%s\n' % self.log_tail())
        if self.driver:
            self.driver.terminate()
            self.driver.wait()
            self.driver = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)
        if not self.log.closed:
            self.log.close()

    def data_folder(self, kind):
        base = os.path.join(self.dirs['config'], 'KelvoOwnLauncher', kind)
        if kind == 'admin':
            return base
        found = os.listdir(base)
        self.test.assertEqual(len(found), 1, found)
        return os.path.join(base, found[0])

    # ---- the page, through WebKitWebDriver ----

    def attach(self):
        port = free_port()
        self.driver = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port,
                                        '--target=127.0.0.1:%d' % self.inspector],
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.base = 'http://127.0.0.1:%d' % port

        def session():
            try:
                return self._request('POST', '/session', {'capabilities': {}})
            except OSError:
                return None
        answer = until(session, 'the WebDriver session')
        self.session = answer['value']['sessionId']
        until(lambda: self.run('done(document.readyState)') == 'complete', 'the page to load')

    def _request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(req, timeout=120) as f:
                return json.loads(f.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def run(self, body, *args):
        """Runs an async script in the page; it ends by calling done(value)."""
        script = 'const done = arguments[arguments.length - 1];\n' + body
        answer = self._request('POST', '/session/%s/execute/async' % self.session,
                               {'script': script, 'args': list(args)})
        value = answer['value']
        if isinstance(value, dict) and 'error' in value:
            raise AssertionError('script failed: %s\n%s' % (value, self.log_tail()))
        return value

    def log_tail(self, lines=60):
        """The end of the executable's output, and how it ended if it did."""
        self.log.flush()
        with open(self.log.name, encoding='utf-8', errors='replace') as f:
            tail = f.read().splitlines()[-lines:]
        ended = self.proc.poll() if self.proc else None
        return '--- %s (exit %s) ---\n%s' % (self.log.name, ended, '\n'.join(tail))

    def call(self, method, *args):
        """A bridge call; answers ('ok', result) or ('error', message)."""
        return tuple(self.run('''
            window.kelvo.App[arguments[0]](...arguments[1]).then(
              r => done(['ok', r === undefined ? null : r]),
              e => done(['error', e instanceof Error ? e.message : 'not an Error: ' + String(e)]));''',
                              method, list(args)))

    def page_shot(self):
        """WebKit's own drawing of the page (a WebDriver screenshot). Drawing
        on the CPU (no graphics device, as under Xvfb), WebKit answers with
        the next frame it paints, and a page at rest paints none: while the
        request waits, the page repaints a few times without a visible
        change."""
        self.run('''
            let n = 0;
            const nudge = setInterval(() => {
              document.documentElement.style.outline = '1px solid rgba(0, 0, 0, ' + (n++ % 2 ? 0.001 : 0.002) + ')';
              if (n > 50) {
                clearInterval(nudge);
                document.documentElement.style.outline = '';
              }
            }, 100);
            done(null);''')
        return self._request('GET', '/session/%s/screenshot' % self.session)

    def screenshot(self, name):
        """The window as the X server shows it, and, when the page is
        attached, the page as WebKit drew it (name-page.png): under Xvfb the
        window's pixels can lag behind the page's own frames."""
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        subprocess.run(['import', '-window', str(self.window()['id']), path], check=True)
        if self.session:
            shot = self.page_shot()
            if isinstance(shot.get('value'), str):
                with open(os.path.splitext(path)[0] + '-page.png', 'wb') as f:
                    f.write(base64.b64decode(shot['value']))
        return path


def pose_runner(launcher, x, held, name):
    """Holds the hero scene with the right runner at x px into the scene and
    every animation at `held` ms, and compares the runner's box in the window
    with the frame of his sprite strip for that moment laid over the hero as
    the window shows it without him. Answers the number of pixels where the
    frame differs from the hero without him (its size) and the number where
    the window differs from the frame; names the screenshots after `name`."""
    frame = (held % 1000) // 20  # 50 frames a second
    box = launcher.run('''
        KelvoScene.stop();
        const runner = document.getElementById('human-run_r');
        const scene = document.getElementById('scene').getBoundingClientRect();
        // On a whole pixel of the page (the scene is centred on a half pixel).
        runner.style.transition = 'none';
        runner.style.transform = 'translateX(' + (arguments[0] + Math.round(scene.left) - scene.left) + 'px)';
        runner.classList.add('is-running');
        runner.style.visibility = 'hidden';  // first the hero without him
        void document.body.offsetWidth;
        // Every animation of the page held, the strip's among them.
        for (const a of document.getAnimations()) {
          a.pause();
          a.currentTime = arguments[1];
        }
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const r = runner.getBoundingClientRect();
          done([r.width, r.height, r.left, r.top, devicePixelRatio]);
        }));''', x, held)
    if box[0:2] + box[4:] != [85, 80, 1] or box[2:4] != [round(v) for v in box[2:4]]:
        raise AssertionError('the runner is not an 85 x 80 box on whole pixels: %s' % box)
    box = tuple(int(v) for v in box[:4])

    def steady(suffix, unlike=None):
        # The window's pixels follow the page's frames with a lag under Xvfb:
        # read until two reads in a row agree (and differ from the picture
        # before the change).
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name + suffix)
        seen = None
        for _ in range(30):
            time.sleep(0.3)
            subprocess.run(['import', '-window', str(launcher.window()['id']), path], check=True)
            now = pixels(path, box)
            if now == seen and now != unlike:
                return now
            seen = now
        raise AssertionError('the window did not settle%s: %s' % (' on a change' if unlike else '', path))

    behind = steady('-without.png')
    launcher.run('''document.getElementById('human-run_r').style.visibility = '';
                    requestAnimationFrame(() => requestAnimationFrame(() => done(null)));''')
    shown = steady('-window.png', unlike=behind)
    strip = pixels(os.path.join(FRONTEND, 'assets', 'scene', 'human-run-r.png'), None, 'rgba')

    def drawn(hx, hy):
        """The frame laid over the hero, moved by half a pixel across (hx)
        and down (hy), -1, 0 or 1, as a layer on a half pixel is drawn: each
        pixel the mean of the strip's premultiplied pixels it covers."""
        out = bytearray(len(behind))
        for y in range(80):
            rows = [r for r in {y, y - hy} if 0 <= r < 80]
            for x in range(85):
                taps = len({y, y - hy}) * len({x, x - hx})  # off the strip is clear
                colour, cover = [0, 0, 0], 0
                for r in rows:
                    for c in {x, x - hx}:
                        if not -85 * frame <= c < 85 * (50 - frame):
                            continue
                        k = 4 * (r * 50 * 85 + 85 * frame + c)
                        a = strip[k + 3]
                        cover += a
                        for j in range(3):
                            colour[j] += strip[k + j] * a
                i = 3 * (y * 85 + x)
                for j in range(3):
                    out[i + j] = min(255, round(colour[j] / (255 * taps)
                                                + behind[i + j] * (1 - cover / (255 * taps))))
        return bytes(out)

    def off(a, b):
        """How many pixels of two pictures differ by more than rounding."""
        return sum(max(abs(a[j] - b[j]) for j in range(3 * i, 3 * i + 3)) > 24 for i in range(85 * 80))

    # The figure is a layer of its own that WebKitGTK may place on a half
    # pixel: the best of the frame's places within half a pixel counts.
    best = min((off(shown, drawn(hx, hy)), hx, hy) for hx in (-1, 0, 1) for hy in (-1, 0, 1))
    write_rgb(drawn(*best[1:]), (85, 80), os.path.join(SHOTS, name + '-expected.png'))
    write_rgb(shown, (85, 80), os.path.join(SHOTS, name + '-shown.png'))
    return off(drawn(0, 0), behind), best[0]


def tree_cpu_seconds(root):
    """CPU time used so far by a process and everything it started."""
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
    members, grew = {root}, True
    while grew:
        grew = False
        for pid, (ppid, _) in table.items():
            if pid not in members and ppid in members:
                members.add(pid)
                grew = True
    return sum(table[pid][1] for pid in members if pid in table) / os.sysconf('SC_CLK_TCK')


# The page's endless animations: how many, how many stand paused on their
# first frame, how many run; and whether the page is at rest.
MOTION = '''
    const list = document.getAnimations().filter((a) => a.animationName && a.effect.getTiming().iterations === Infinity
      && a.effect.target.closest && a.effect.target.closest('#player-app'));
    done({count: list.length,
          first: list.filter((a) => a.playState === 'paused' && a.currentTime === 0).length,
          running: list.filter((a) => a.playState === 'running').length,
          rest: document.documentElement.classList.contains('kelvo-rest')});'''


def playing(launcher):
    m = launcher.run(MOTION)
    return m if m['count'] >= 15 and m['running'] == m['count'] and not m['rest'] else None


def resting(launcher):
    m = launcher.run(MOTION)
    return m if m['rest'] else None


def write_fake_browser(launcher, record):
    """A default browser for http and https that records what it is given."""
    apps = os.path.join(launcher.dirs['data'], 'applications')
    os.makedirs(apps, exist_ok=True)
    script = os.path.join(launcher.root, 'browser.sh')
    with open(script, 'w') as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % record)
    os.chmod(script, 0o755)
    with open(os.path.join(apps, 'kelvo-test-browser.desktop'), 'w') as f:
        f.write('[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n'
                'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n' % script)
    with open(os.path.join(launcher.dirs['config'], 'mimeapps.list'), 'w') as f:
        f.write('[Default Applications]\nx-scheme-handler/http=kelvo-test-browser.desktop\n'
                'x-scheme-handler/https=kelvo-test-browser.desktop\n')


def player_copy(root, bootstrap=None, source=None):
    """The player executable (by default the test build) in a folder of its
    own, optionally with a release source beside it."""
    folder = os.path.join(root, 'launcher')
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, 'kelvo-player')
    shutil.copy2(source or PLAYER, exe)
    if bootstrap:
        with open(os.path.join(folder, 'kelvo-bootstrap.json'), 'w') as f:
            json.dump(bootstrap, f)
    return exe


def admin_copy(root, source=None):
    """The administrator executable (by default the test build) in a folder
    of its own: started from the build folder it would find the source tree
    as its workshop and write its interface file there."""
    exe = os.path.join(root, 'bin', 'kelvo-admin')
    os.makedirs(os.path.dirname(exe), exist_ok=True)
    shutil.copy2(source or ADMIN, exe)
    return exe


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='kelvo-shell-')
        if not os.environ.get('KELVO_KEEP_TEST_FILES'):
            self.addCleanup(shutil.rmtree, self.root, True)
        self.server = Loopback()
        self.addCleanup(self.server.close)

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def ready_player(self):
        """A copy of the player, started, watched and with its page ready."""
        launcher = Launcher(self, player_copy(self.folder('p')), self.folder('p'))
        launcher.start('Kelvo Updater')
        launcher.attach()
        until(lambda: launcher.run('done(document.body.dataset.startup || "")') == 'ready',
              'the page to start')
        return launcher

    def test_player_window_pages_bridge_and_links(self):
        launcher = Launcher(self, player_copy(self.folder('p')), self.folder('p'))
        opened = os.path.join(self.root, 'opened.txt')
        write_fake_browser(launcher, opened)
        w = launcher.start('Kelvo Updater')
        self.assertEqual((w['width'], w['height']), (1130, 675))
        self.assertEqual((w['minWidth'], w['minHeight']), (1024, 675))
        self.assertFalse(w['decorated'])
        self.assertFalse(w['maximized'])

        launcher.attach()
        self.assertEqual(launcher.run('done(location.href)'), 'kelvo://app/index.html')
        self.assertEqual(sorted(launcher.run('done(Object.keys(window.kelvo.App))')), CONTRACT_METHODS)
        kind, state = launcher.call('State')
        self.assertEqual(kind, 'ok')
        self.assertEqual((state['kind'], state['busy']), ('player', False))
        # A refused call rejects with the application's own text.
        self.assertEqual(launcher.call('StartUpdate', 'patch'), ('error', 'Сейчас эта функция не доступна'))
        self.assertEqual(launcher.call('WindowToggleMaximize'), ('ok', None))
        self.assertFalse(launcher.window()['maximized'])

        # Every file of the page tree is served as it is on disk, with its
        # type and the content security policy; nothing else is.
        frontend = FRONTEND
        expected = {}
        for folder, dirs, files in os.walk(frontend):
            dirs[:] = [d for d in dirs if not d.startswith('.')]
            for name in files:
                if name.startswith('.'):
                    continue
                path = os.path.join(folder, name)
                with open(path, 'rb') as f:
                    expected[os.path.relpath(path, frontend).replace(os.sep, '/')] = \
                        hashlib.sha256(f.read()).hexdigest()
        self.assertIn('index.html', expected)
        served = launcher.run('''
            const out = {};
            Promise.all(arguments[0].map(async p => {
              const r = await fetch(encodeURI(p));
              const digest = await crypto.subtle.digest('SHA-256', await r.arrayBuffer());
              out[p] = [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy'),
                        Array.from(new Uint8Array(digest), b => b.toString(16).padStart(2, '0')).join('')];
            })).then(() => done(out), e => done({failed: String(e)}));''',
                              sorted(expected) + ['kelvo-bridge/calls.js', 'kelvo-bridge/events.js',
                                                  'missing.html', 'vendor/../../etc/passwd'])
        policy = served['index.html'][2]
        for part in ("default-src 'self'", "img-src 'self' data: https:", "connect-src 'self';",
                     "font-src 'self' data:", "script-src 'self' 'unsafe-inline'"):
            self.assertIn(part, policy)
        for path, digest in expected.items():
            status, ctype, csp, got = served[path]
            self.assertEqual((status, got, csp), (200, digest, policy), path)
            ext = os.path.splitext(path)[1].lower()
            if ext in MIME:
                self.assertEqual(ctype.split(';')[0], MIME[ext], path)
        for path in ('kelvo-bridge/calls.js', 'kelvo-bridge/events.js'):
            self.assertEqual(served[path][:2], [200, 'text/javascript; charset=utf-8'])
        self.assertEqual(served['missing.html'][0], 404)
        self.assertEqual(served['vendor/../../etc/passwd'][0], 404)

        # The policy is enforced: no script or connection leaves the origin.
        blocked = launcher.run('''
            let violations = 0;
            document.addEventListener('securitypolicyviolation', () => violations++);
            const s = document.createElement('script');
            s.src = arguments[0];
            document.head.appendChild(s);
            fetch(arguments[1]).then(() => 'fetched', () => 'refused').then(r =>
              setTimeout(() => done([r, violations]), 500));''',
                               self.server.url('/evil.js'), self.server.url('/data'))
        self.assertEqual(blocked[0], 'refused')
        self.assertGreaterEqual(blocked[1], 2)
        self.assertEqual(self.server.paths, [])

        # Links go to the user's default browser; a refused address does not.
        self.assertEqual(launcher.call('OpenURL', 'https://example.com/news?id=7'), ('ok', None))
        # The stand-in browser creates its file before it writes the address.
        def browser_wrote():
            if not os.path.exists(opened):
                return ''
            with open(opened) as f:
                return f.read().strip()
        until(browser_wrote, 'the browser to be started')
        with open(opened) as f:
            self.assertEqual(f.read().split(), ['https://example.com/news?id=7'])
        kind, message = launcher.call('OpenURL', 'ftp://example.com/')
        self.assertEqual(kind, 'error')

        # Pickers: the native dialog with its title; closing it is a cancel.
        for method, title in (('ChooseFolder', 'Выберите папку'), ('ChooseExe', 'Новая версия Kelvo Updater')):
            launcher.run('window.__pick = window.kelvo.App[arguments[0]]().then(r => ["ok", r], '
                         'e => ["error", e.message]); done(null)', method)
            dialog = until(lambda: launcher.window(title), 'the picker "%s"' % title)
            xwin('close', dialog['id'])
            self.assertEqual(launcher.run('window.__pick.then(done)'), ['ok', ''], method)

        # The web view keeps its data in the data folder, nowhere else.
        launcher.run('localStorage.setItem("kelvo-test", "1"); done(null)')
        launcher.screenshot('player.png')
        # The page's close ends the program. It is asked for after the script
        # has answered, so the driver never waits on a window that is gone.
        launcher.run('setTimeout(() => window.kelvo.App.WindowClose(), 300); done(null)')
        self.assertEqual(launcher.proc.wait(60), 0)
        web = os.path.join(launcher.data_folder('player'), 'WebView2')
        self.assertTrue(os.path.isdir(os.path.join(web, 'localstorage')), os.listdir(web))
        for d in ('data', 'cache'):
            self.assertFalse(os.path.exists(os.path.join(launcher.dirs[d], 'webkitgtk')), d)

    def test_drag_regions_and_resize_edges(self):
        launcher = Launcher(self, player_copy(self.folder('p')), self.folder('p'))
        launcher.start('Kelvo Updater')
        launcher.attach()

        def drag(dx, dy, px, py):
            before = launcher.window()
            xwin('drag', before['x'] + px, before['y'] + py, before['x'] + px + dx, before['y'] + py + dy)
            time.sleep(0.5)  # let the window manager settle before reading the position
            after = launcher.window()
            return after['x'] - before['x'], after['y'] - before['y']

        # The real page, as its style sheet marks it: the top bar moves the
        # window, its buttons and the hero's controls do not.
        until(lambda: launcher.run('done(document.body.dataset.startup || "")') == 'ready',
              'the page to start')
        spots = launcher.run('''
            const centre = (el) => { const r = el.getBoundingClientRect();
                                     return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
            const bar = document.querySelector('.main-top-bar').getBoundingClientRect();
            const left = document.querySelector('.top-bar-left').getBoundingClientRect();
            const right = document.querySelector('.top-bar-right').getBoundingClientRect();
            const gap = [Math.round((left.right + right.left) / 2), Math.round(bar.top + bar.height / 2)];
            const hit = document.elementFromPoint(gap[0], gap[1]);
            done({gap, gapInBar: !!hit && !!hit.closest('.main-top-bar') && !hit.closest('button, a, [role="button"]'),
                  button: centre(document.getElementById('more-details-btn')),
                  play: centre(document.getElementById('play-btn'))});''')
        self.assertTrue(spots['gapInBar'], spots)
        self.assertEqual(drag(40, 30, *spots['gap']), (40, 30))      # the top bar
        self.assertEqual(drag(40, 30, *spots['button']), (0, 0))     # a button in it
        self.assertEqual(drag(40, 30, *spots['play']), (0, 0))       # the play button
        self.assertEqual(drag(-40, -30, *spots['gap']), (-40, -30))  # and back

        # A page of regions: a drag strip holding a button and a no-drag label.
        launcher.run('''
            document.body.innerHTML = `
              <div id="strip" style="--kelvo-app-region: drag; position: fixed; left: 100px; top: 100px;
                   width: 600px; height: 80px; background: #345">
                <button id="b" style="position: absolute; left: 10px; top: 10px; width: 100px; height: 40px">x</button>
                <span id="n" style="--kelvo-app-region: no-drag; position: absolute; left: 200px; top: 10px;
                      width: 100px; height: 40px; background: #777">n</span>
              </div>`;
            document.body.style.setProperty('--kelvo-app-region', 'no-drag');
            requestAnimationFrame(() => requestAnimationFrame(() => done(null)));''')

        self.assertEqual(drag(40, 30, 400, 160), (40, 30))   # the strip
        self.assertEqual(drag(40, 30, 150, 125), (0, 0))     # the button inside it
        self.assertEqual(drag(40, 30, 350, 125), (0, 0))     # the no-drag label
        self.assertEqual(drag(40, 30, 50, 400), (0, 0))      # the body, marked no-drag
        # The window's own edges resize it.
        w = launcher.window()
        xwin('drag', w['x'] + w['width'] - 2, w['y'] + w['height'] - 2,
             w['x'] + w['width'] + 48, w['y'] + w['height'] + 28)
        until(lambda: launcher.window()['width'] == w['width'] + 50, 'the window to grow')
        self.assertEqual(launcher.window()['height'], w['height'] + 30)

    def test_one_tooltip_per_control(self):
        launcher = self.ready_player()

        def tooltip_windows():
            out = subprocess.run([XWIN, 'tooltips'], check=True, capture_output=True, text=True).stdout
            return [json.loads(line) for line in out.splitlines() if line.strip()]

        def hover(x, y):
            # From the middle of the hero (no tooltip there), so that the
            # pointer really enters the spot.
            w = launcher.window()
            xwin('hover', w['x'] + w['width'] // 2, w['y'] + w['height'] // 2)
            time.sleep(0.5)
            xwin('hover', w['x'] + x, w['y'] + y)
            time.sleep(1.5)  # well past the system's tooltip delay

        # Every tooltip text of the home page is the page's own.
        self.assertEqual(launcher.run('''done(Array.from(document.querySelectorAll('#player-app [title]'),
                                           (el) => el.id || el.className))'''), [])
        spot = launcher.run('''const r = document.getElementById('full-update-btn').getBoundingClientRect();
                               done([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])''')
        hover(*spot)
        shown = until(lambda: launcher.run('''done(Array.from(document.querySelectorAll('.tippy-popper'),
                                                         (el) => el.textContent))'''),
                      'a tooltip', limit=10)
        hovered = launcher.run('''done(Array.from(document.querySelectorAll(':hover'), (el) => el.id || el.tagName))''')
        self.assertIn('full-update-btn', hovered)
        self.assertEqual(shown, ['Полная проверка: скачать весь клиент или восстановить изменённые файлы'])
        self.assertEqual(tooltip_windows(), [])
        launcher.screenshot('player-tooltip.png')

        # Not even an element that still carries a native tooltip text raises
        # one of the system's beside the page.
        launcher.run('''
            const el = document.createElement('div');
            el.title = 'native';
            el.style.cssText = 'position: fixed; left: 300px; top: 300px; width: 120px; height: 60px; ' +
                               'z-index: 100; background: #456';
            document.body.appendChild(el);
            requestAnimationFrame(() => requestAnimationFrame(() => done(null)));''')
        hover(360, 330)
        self.assertEqual(tooltip_windows(), [])

    def test_hero_figures_and_splash_glow_as_drawn(self):
        # A runner of the hero scene, held at one moment of his sprite strip,
        # shows in the window exactly that frame of the strip laid over the
        # hero as it is without him (WebKitGTK once drew the clipped strip as
        # smeared vertical stripes); the glow under the splash caption is a
        # pool of light, not a box.
        launcher = self.ready_player()
        # where in the scene (clear of the hills in front at its ends), and
        # ms into the strip of 50 frames a second
        for x, held in ((90, 1230), (300, 1810)):
            with self.subTest(x=x, held=held):
                name = 'hero-runner-%d-%d' % (x, held)
                figure, off = pose_runner(launcher, x, held, name)
                # The frame is a figure of a good size (a blank one would prove nothing) ...
                self.assertGreater(figure, 85 * 80 // 10)
                # ... and the window shows it where it belongs, and nothing else.
                self.assertLessEqual(off, 85 * 80 // 100, 'see %s-*.png in %s' % (name, SHOTS))

        # The splash frozen at 1.8 s, as WebKit draws the page (the window's
        # pixels do not follow a page that draws no further frames).
        launcher.run('location.href = "index.html?screen=splash&frame=1800"; done(null)')

        def splash(key):
            try:
                return launcher.run('done(document.getElementById("splash").dataset[arguments[0]] || "")', key)
            except AssertionError:  # the page is being replaced
                return ''
        until(lambda: splash('motionFrame') == '54', 'the light at 1.8 s', 120)
        self.assertEqual(splash('renderer'), 'reference-motion')
        shot = launcher.page_shot()['value']
        path = os.path.join(SHOTS, 'splash-glow.png')
        with open(path, 'wb') as f:
            f.write(base64.b64decode(shot))
        art, caption = launcher.run('''
            const box = (s) => { const r = document.querySelector(s).getBoundingClientRect();
                                 return [r.left, r.top, r.width, r.height]; };
            done([box('#splash .splash-art'), box('#splash .splash-caption')]);''')
        width = int(subprocess.run(['identify', '-format', '%w', path], check=True, capture_output=True,
                                   text=True).stdout)
        shown = pixels(path)

        def lit(y):
            """How wide the light is on row y: from the first to the last
            pixel clearly brighter than the plate beside it."""
            left, right = int(art[0] + 0.18 * art[2]), int(art[0] + 0.82 * art[2])
            level = [max(shown[3 * (y * width + x):3 * (y * width + x) + 3]) for x in range(left, right + 1)]
            plate = (level[0] + level[-1]) / 2
            bright = [i for i, v in enumerate(level) if v > plate + 10]
            return bright[-1] - bright[0] if bright else 0
        # At the caption the glow spans a good part of the picture; 45 px
        # further down a pool has narrowed, where a box keeps its straight
        # sides.
        row = int(caption[1] + caption[3] / 2)
        self.assertGreater(lit(row), art[2] / 4, path)
        self.assertLess(lit(row + 45), 0.8 * lit(row), path)

    def test_progress_and_idle_reach_the_page_and_close_is_refused_while_busy(self):
        root = self.folder('p')
        exe = player_copy(root, {'configUrl': self.server.url('/launcher.json'),
                                 'publicKey': 'A' * 43 + '='})
        launcher = Launcher(self, exe, root)
        w = launcher.start('Kelvo Updater')
        launcher.attach()
        launcher.run('''
            window.__events = [];
            window.kelvo.EventsOn('progress', p => window.__events.push(['progress', p]));
            window.kelvo.EventsOn('idle', p => window.__events.push(['idle', p]));
            const off = window.kelvo.EventsOn('idle', () => window.__events.push(['unsubscribed']));
            off();
            done(null);''')
        # Let the page's own start-up operations end first.
        self.server.release.set()
        until(lambda: not launcher.call('State')[1]['busy'], 'the start-up operations to end')
        self.server.release.clear()
        self.server.paths.clear()
        launcher.run('window.__events = []; done(null)')

        def start_refresh():
            # Still running after a moment means it waits on the stalled source.
            result = launcher.run('''
                window.__refresh = window.kelvo.App.Refresh().then(() => ['ok'], e => ['error', e.message]);
                Promise.race([window.__refresh, new Promise(r => setTimeout(() => r(null), 300))]).then(done);''')
            return result is None
        until(start_refresh, 'a refresh to be running')
        until(lambda: '/launcher.json' in self.server.paths, 'the refresh to reach the source')

        # Busy: the page's close is refused, and so is the system's.
        self.assertEqual(launcher.call('WindowClose'), ('error', 'Сначала отмените текущую операцию'))
        xwin('close', w['id'])
        self.assertEqual(launcher.call('State')[1]['busy'], True)
        self.assertIsNone(launcher.proc.poll())
        self.assertIsNotNone(launcher.window())

        # Cancelling ends the operation: "cancelled" and then "idle", in order.
        self.assertEqual(launcher.call('Cancel'), ('ok', None))
        refresh = launcher.run('window.__refresh.then(done)')
        self.assertEqual(refresh[0], 'error')
        events = until(lambda: (lambda e: e if e and e[-1][0] == 'idle' else None)(
            launcher.run('done(window.__events)')), 'the idle event')
        self.assertEqual([e[0] for e in events], ['progress', 'idle'], events)
        self.assertEqual(events[0][1]['phase'], 'cancelled')
        self.assertEqual(events[0][1]['message'], refresh[1])
        self.assertIsNone(events[1][1])
        launcher.screenshot('player-after-cancel.png')

        # Idle again: the system's close now ends the program.
        xwin('close', w['id'])
        self.assertEqual(launcher.proc.wait(60), 0)

    def test_admin_window_single_instance_and_side_by_side(self):
        runtime = self.folder('runtime')
        os.chmod(runtime, 0o700)
        schemas = {'GSETTINGS_SCHEMA_DIR': '/usr/share/glib-2.0/schemas',
                   'XDG_DATA_DIRS': self.folder('no-applications')}
        admin = Launcher(self, admin_copy(self.folder('a')), self.folder('a'), runtime, env=schemas)
        w = admin.start('Kelvo Admin')
        until(lambda: admin.window()['maximized'], 'the administrator window to be maximised')
        admin.attach()
        kind, state = admin.call('State')
        self.assertEqual(state['kind'], 'admin')
        self.assertFalse(w['decorated'])
        admin.screenshot('admin.png')
        self.assertEqual(admin.call('WindowToggleMaximize'), ('ok', None))
        until(lambda: not admin.window()['maximized'], 'the window to be restored')
        self.assertEqual((admin.window()['width'], admin.window()['height']), (1440, 900))
        self.assertEqual(admin.call('WindowToggleMaximize'), ('ok', None))
        until(lambda: admin.window()['maximized'], 'the window to be maximised again')
        self.assertEqual(admin.call('WindowMinimize'), ('ok', None))
        until(lambda: admin.window() is None or admin.window()['hidden'], 'the window to be minimised')

        # Without any browser the hand-off reports its failure.
        kind, message = admin.call('OpenURL', 'https://example.com/')
        self.assertEqual(kind, 'error')
        self.assertTrue(message.startswith('Не удалось открыть ссылку в браузере: '), message)

        # A second administrator start hands over and leaves without a window.
        again = subprocess.run([admin.exe], env=admin.env, timeout=60)
        self.assertEqual(again.returncode, 0)
        self.assertEqual([x for x in windows() if x['title'] == 'Kelvo Admin' and x['viewable']
                          and x['pid'] != admin.proc.pid], [])
        self.assertIsNone(admin.proc.poll())

        # The player runs beside it with the same runtime folder; the
        # command-line modes are not held back by a running window.
        player = Launcher(self, player_copy(self.folder('p')), self.folder('p'), runtime, automation=False)
        player.start('Kelvo Updater')
        report = os.path.join(self.root, 'report.json')
        check = subprocess.run([player.exe, '--check-source', report], env=player.env, timeout=60)
        self.assertEqual(check.returncode, 0)
        with open(report) as f:
            self.assertEqual(json.load(f)['kind'], 'player')
        second = subprocess.run([player.exe], env=player.env, timeout=60)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(len([x for x in windows() if x['title'] == 'Kelvo Updater' and x['viewable']]), 1)


    def test_admin_tabs_idle_and_busy(self):
        # Every tab of the administration screen in the window, idle and
        # while an operation runs: a release build in a workshop folder whose
        # stand-in build tool holds at the player's step until it is
        # cancelled, so that the busy screen stays up for the screenshots.
        ws = self.folder('ws')
        waiting = os.path.join(self.root, 'waiting')
        for name in ('CMakeLists.txt', 'prepare-ui.cjs'):
            with open(os.path.join(ws, name), 'w') as f:
                f.write('\n')
        tools = {'.tools/node/node': 'exit 0\n',
                 '.tools/cmake/bin/cmake': ('if [ "$1" = -S ]; then mkdir -p "$4"; exit 0; fi\n'
                                            'case $4 in\n'
                                            '  kelvo-resources) printf "#!/bin/sh\\n" > "$2/kelvo-resources"\n'
                                            '                   chmod +x "$2/kelvo-resources";;\n'
                                            # held until cancelled; it ends by itself once
                                            # the test's files are gone, or after two minutes
                                            "  kelvo-player) touch '%s'\n"
                                            "    for i in $(seq 1200); do [ -e '%s' ] || exit 1; sleep 0.1; done; exit 1;;\n"
                                            'esac\n' % (waiting, waiting))}
        for rel, body in tools.items():
            path = os.path.join(ws, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write('#!/bin/bash\n' + body)
            os.chmod(path, 0o755)
        admin = Launcher(self, admin_copy(self.folder('a')), self.folder('a'))
        admin.start('Kelvo Admin')
        until(lambda: admin.window()['maximized'], 'the administrator window to be maximised')
        admin.attach()
        until(lambda: admin.run('done(!!document.querySelector(".admin-tabs [data-tab]"))'), 'the screen')

        def show(tab):
            """Opens a tab as a click does; answers what the screen shows."""
            return admin.run('''
                document.querySelector('[data-tab="' + arguments[0] + '"]').click();
                document.getElementById('admin-app').scrollTop = 0;
                requestAnimationFrame(() => requestAnimationFrame(() => {
                  const shown = Array.from(document.querySelectorAll('.admin-page'))
                    .filter(p => !p.hidden && p.getBoundingClientRect().height > 0).map(p => p.dataset.page);
                  done({shown, active: document.querySelector('.admin-tabs .active').dataset.tab,
                        busy: document.body.classList.contains('busy'),
                        status: document.getElementById('admin-status').textContent,
                        progress: document.getElementById('admin-progress').value,
                        result: document.getElementById('workshop-result').textContent});
                }));''', tab)

        tabs = ('sources', 'pack', 'news', 'workshop')
        for tab in tabs:
            seen = show(tab)
            self.assertEqual((seen['shown'], seen['active'], seen['busy']), ([tab], tab, False), seen)
            self.assertTrue(seen['status'].startswith('Готов к работе · Kelvo Admin '), seen)
            time.sleep(0.5)  # the window's pixels follow the page's frames
            admin.screenshot('window-admin-%s-idle.png' % tab)

        # The workshop as the page sets it after its folder picker (the
        # picker itself is the system's dialog), the address, then the
        # build from the page.
        admin.run('''
            kelvoCall('SetWorkshopRoot', arguments[0]).then(() => kelvoCall('State')).then((state) => {
              kelvoPage.state.admin = state.admin;
              document.getElementById('config-url').value = 'https://files.kelvo.test/updates/launcher.json';
              return KelvoWorkshop.load();
            }).then(() => done(null));''', ws)
        until(lambda: admin.run('done(document.getElementById("workshop-next").textContent)') != '—',
              'the workshop to be read')
        admin.run('document.getElementById("workshop-build").click(); done(null)')
        notice = 'done(document.getElementById("toast").classList.contains("show") && ' \
                 'document.querySelector("#toast .toast-message").textContent)'
        until(lambda: os.path.exists(waiting) or admin.run(notice), 'the build to start')
        self.assertTrue(os.path.exists(waiting), admin.run(notice))
        until(lambda: show('workshop')['progress'] > 0, 'the build to show its progress')
        for tab in tabs:
            seen = show(tab)
            self.assertEqual((seen['shown'], seen['active'], seen['busy']), ([tab], tab, True), seen)
            self.assertEqual(seen['progress'], 40, seen)
            self.assertTrue(seen['status'].startswith('Сборка апдейтера · v'), seen)
            time.sleep(0.5)
            admin.screenshot('window-admin-%s-busy.png' % tab)
        self.assertTrue(seen['result'].startswith('Сборка апдейтера · v'), seen)
        self.assertTrue(admin.run('done(!document.getElementById("workshop-cancel").hidden)'))
        admin.run('document.getElementById("workshop-cancel").click(); done(null)')
        until(lambda: not show('workshop')['busy'], 'the build to end')
        self.assertFalse(os.path.exists(os.path.join(ws, 'releases')))

    def test_demo_publisher_update_and_play(self):
        # The newcomer's demo: a signed source on loopback, a real update with
        # its progress, then the game.
        demo = subprocess.Popen([DEMO, '--serve', os.path.join(self.root, 'demo'), PLAYER],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (demo.stdin.close(), demo.wait(60)))
        info = json.loads(demo.stdout.readline())
        root = self.folder('player')
        launcher = Launcher(self, info['player'], root, env={'XDG_CONFIG_HOME': info['config']})
        launcher.start('Kelvo Updater')
        launcher.attach()
        until(lambda: (lambda s: s['configured'] and not s['busy'] and s['config']['profiles'][0]['patchUrl'])(
            launcher.call('State')[1]), 'the start-up refresh of the demo source')
        launcher.run('''
            window.__events = [];
            window.kelvo.EventsOn('progress', p => window.__events.push(['progress', p]));
            window.kelvo.EventsOn('idle', p => window.__events.push(['idle', p]));
            done(null);''')
        self.assertEqual(launcher.call('StartUpdate', 'patch'), ('ok', None))
        events = until(lambda: (lambda e: e if e and e[-1][0] == 'idle' else None)(
            launcher.run('done(window.__events)')), 'the update to end', limit=300)
        self.assertEqual([e[0] for e in events[:-1]], ['progress'] * (len(events) - 1))
        phases = [e[1]['phase'] for e in events[:-1]]
        # Phases arrive in the order the run went through them.
        order = ['manifest', 'checking', 'downloading', 'installing', 'complete']
        self.assertEqual([p for i, p in enumerate(phases) if i == 0 or phases[i - 1] != p], order, phases)
        downloads = [e[1] for e in events if e[0] == 'progress' and e[1]['phase'] == 'downloading']
        self.assertGreater(len(downloads), 2)
        self.assertEqual(events[-2][1]['message'], 'Обновление завершено')
        launcher.screenshot('player-demo-updated.png')
        with open(os.path.join(info['client'], 'readme.txt')) as f:
            self.assertIn('demo publisher', f.read())

        # Play: the demo game starts and says so.
        self.assertEqual(launcher.call('Launch')[0], 'ok')
        started = os.path.join(info['client'], 'game-started.txt')
        until(lambda: os.path.exists(started), 'the demo game to start')
        game = until(lambda: [w for w in windows() if w['title'] == 'Kelvo demo game'], 'the game window')
        for w in game:
            if w['pid']:
                os.kill(w['pid'], 15)

    def test_page_rests_while_another_window_has_the_focus(self):
        # A player beside a game: another window takes the focus. After a
        # while every endless animation of the page stands on its first frame
        # and the launcher's processes all but sleep; the focus back, it
        # plays again.
        launcher = self.ready_player()
        own = launcher.window()
        xwin('activate', own['id'])
        until(lambda: playing(launcher), 'the page to play', 120)
        other = subprocess.Popen([XWIN, 'other', 'Kelvo other window'], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (other.stdin.close(), other.wait(30)))
        other.stdout.readline()
        seen = until(lambda: resting(launcher), 'the page to rest', 120)
        self.assertGreaterEqual(seen['count'], 15, seen)
        self.assertEqual(seen['first'], seen['count'], seen)
        time.sleep(1)  # (the last frame drawn)
        start, used = time.monotonic(), tree_cpu_seconds(launcher.proc.pid)
        time.sleep(5)
        share = (tree_cpu_seconds(launcher.proc.pid) - used) / (time.monotonic() - start)
        self.assertLess(share, 0.05, 'the resting launcher uses %.1f %% of a core' % (100 * share))
        launcher.screenshot('player-unfocused-rest.png')
        xwin('activate', own['id'])
        until(lambda: playing(launcher), 'the page to play again', 60)

    def test_page_rests_while_the_game_runs(self):
        # A stand-in game that stays up until the test lets it end: the page
        # rests while it runs, the window keeping its focus, and plays again
        # once it has ended.
        launcher = self.ready_player()
        game = self.folder('game')
        started, stop = os.path.join(self.root, 'game-started'), os.path.join(self.root, 'game-stop')
        kind, state = launcher.call('State')
        profile = next(p for p in state['config']['profiles'] if p['id'] == state['settings']['selected'])
        exe = os.path.join(game, *profile['executable'].split('/'))
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        with open(exe, 'w') as f:
            f.write('#!/bin/sh\ntouch "%s"\nfor i in $(seq 600); do [ -e "%s" ] && exit 0; sleep 0.1; done\n'
                    % (started, stop))
        os.chmod(exe, 0o755)
        settings = dict(state['settings'], afterLaunch='nothing')
        settings['folders'] = dict(settings['folders'], **{profile['id']: game})
        self.assertEqual(launcher.call('SaveSettings', settings), ('ok', None))
        own = launcher.window()
        xwin('activate', own['id'])
        until(lambda: playing(launcher), 'the page to play', 120)

        self.assertEqual(launcher.call('Launch'), ('ok', {}))
        until(lambda: os.path.exists(started), 'the game to start')
        seen = until(lambda: resting(launcher), 'the page to rest', 60)
        self.assertEqual(seen['first'], seen['count'], seen)
        self.assertGreaterEqual(seen['count'], 15, seen)
        self.assertTrue(launcher.window()['viewable'])
        with open(stop, 'w'):
            pass
        until(lambda: playing(launcher), 'the page to play again once the game ended', 60)

    def test_release_build_ignores_automation(self):
        # The shipped player and administrator are started exactly like the
        # test builds, with "--automation" and the inspector server: their
        # pages must not be open to remote control. The test builds, started
        # the same way, show that the session would otherwise be had.
        editions = ((PLAYER, player_copy, 'Kelvo Updater', True),
                    (RELEASE_PLAYER, player_copy, 'Kelvo Updater', False),
                    (ADMIN, admin_copy, 'Kelvo Admin', True),
                    (RELEASE_ADMIN, admin_copy, 'Kelvo Admin', False))
        for exe, copy, title, allowed in editions:
            with self.subTest(exe=os.path.basename(exe)):
                root = self.folder(os.path.basename(exe))
                launcher = Launcher(self, copy(root, source=exe), root)
                launcher.start(title)
                if allowed:
                    until(lambda: port_open(launcher.inspector), 'the inspector server')
                else:
                    self.assertFalse(port_open(launcher.inspector), 'no inspector server listens')
                port = free_port()
                launcher.driver = subprocess.Popen(
                    ['WebKitWebDriver', '--port=%d' % port, '--target=127.0.0.1:%d' % launcher.inspector],
                    stdout=launcher.log, stderr=subprocess.STDOUT)
                until(lambda: port_open(port), 'WebKitWebDriver to listen')
                # A refused session may be answered with an error or not at
                # all; either way none must be had.
                req = urllib.request.Request('http://127.0.0.1:%d/session' % port,
                                             data=json.dumps({'capabilities': {}}).encode(), method='POST',
                                             headers={'Content-Type': 'application/json'})
                try:
                    with urllib.request.urlopen(req, timeout=30) as f:
                        answer = json.loads(f.read())['value']
                except urllib.error.HTTPError as e:
                    answer = json.loads(e.read())['value']
                except OSError as e:
                    answer = {'error': 'no answer: %s' % e}
                if allowed:
                    self.assertIn('sessionId', answer, answer)
                else:
                    self.assertNotIn('sessionId', answer, answer)
                    self.assertIn('error', answer, answer)
                    self.assertIsNotNone(launcher.window(), 'the window stays open')
                launcher.stop()

    def test_failed_start_writes_startup_error(self):
        launcher = Launcher(self, player_copy(self.folder('p')), self.folder('p'),
                            env={'DISPLAY': ''}, automation=False)
        done = subprocess.run([launcher.exe], env=launcher.env, timeout=60)
        self.assertEqual(done.returncode, 0)
        with open(os.path.join(launcher.data_folder('player'), 'startup-error.txt'), encoding='utf-8') as f:
            self.assertTrue(f.read().strip())


def main():
    global PLAYER, ADMIN, XWIN, DEMO, FRONTEND, SHOTS, RELEASE_PLAYER, RELEASE_ADMIN
    parser = argparse.ArgumentParser()
    for name in ('player', 'admin', 'xwin', 'demo', 'frontend', 'screenshots', 'release-player',
                 'release-admin'):
        parser.add_argument('--' + name, required=True)
    opts, rest = parser.parse_known_args()
    PLAYER, ADMIN, XWIN, DEMO, RELEASE_PLAYER, RELEASE_ADMIN = (os.path.abspath(p) for p in (
        opts.player, opts.admin, opts.xwin, opts.demo, opts.release_player, opts.release_admin))
    FRONTEND, SHOTS = os.path.abspath(opts.frontend), os.path.abspath(opts.screenshots)
    if not shutil.which('WebKitWebDriver'):
        sys.exit('WebKitWebDriver is missing: install webkit2gtk-driver (scripts/setup.sh)')
    # A window manager for maximising, minimising, moving and resizing.
    wm = subprocess.Popen(['openbox', '--sm-disable'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        wm.terminate()
        wm.wait()


if __name__ == '__main__':
    main()
