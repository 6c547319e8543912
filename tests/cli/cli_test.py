#!/usr/bin/env python3
"""The administrator's command line, run the way a build job runs it.

Every case runs the real kelvo-admin as a separate process, without a
display, against real servers: pack then upload to OpenSSH's sshd and a
player that installs the result; the hosting password from the environment
and from standard input; an interrupt or termination request in the middle
of an upload; bad usage; and the refusal while the screen builds in the
workshop.

    cli_test.py --admin PATH --harness PATH
"""
import argparse
import fcntl
import json
import os
import pty
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'publisher'))
import end_to_end_test as e2e  # noqa: E402  (the shared servers, site, harness and client)

ADMIN = ''
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'README.md')
LIMIT = 180  # seconds: a guard against hanging, not a speed check
PACKED = 'Пакет готов: '
UPLOADED = 'Пакет выгружен. Локальная копия сохранена в папке результата'
CONNECTION_OK = 'Соединение установлено, папка доступна. Запись файлов не выполнялась.'
ENTER_PASSWORD = 'Введите пароль в профиле хостинга и сохраните настройки'
WORKSHOP_BUSY = 'В этой рабочей папке уже идёт сборка'
COMMANDS = ['pack', 'upload', 'export-config', 'player-exe', 'workshop-build',
            'workshop-publish', 'probe-fingerprint', 'test-connection']


def hosted_tree(server):
    return e2e.tree(os.path.join(server.fields['files'], 'site', 'updates'))


class StallingRelay:
    """A loopback relay to a server that passes the first `limit` bytes the
    client sends and swallows the rest: a hosting that stops taking data in
    the middle of a transfer. `stalled` is set once it swallows."""

    def __init__(self, port, limit):
        self.target, self.limit = port, limit
        self.stalled = threading.Event()
        self.listener = socket.create_server(('127.0.0.1', 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                client, _ = self.listener.accept()
                upstream = socket.create_connection(('127.0.0.1', self.target))
                self.sockets += [client, upstream]
                threading.Thread(target=self._up, args=(client, upstream), daemon=True).start()
                threading.Thread(target=self._down, args=(upstream, client), daemon=True).start()
        except OSError:
            pass

    def _up(self, src, dst):
        sent = 0
        try:
            while data := src.recv(65536):
                room = max(self.limit - sent, 0)
                if room:
                    dst.sendall(data[:room])
                    sent += min(room, len(data))
                if len(data) > room:
                    self.stalled.set()
        except OSError:
            pass

    def _down(self, src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A copy outside any workshop: the build folder of a checkout lies in
        # one, whose workshop lock the command line would look at.
        cls.bin = tempfile.mkdtemp(prefix='kelvo-cli-bin-')
        cls.exe = os.path.join(cls.bin, 'kelvo-admin')
        shutil.copy2(ADMIN, cls.exe)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='kelvo-cli-')
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.config = self.path('home', 'config')

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def start(self, cls, *args, **kw):
        obj = cls(*args, **kw)
        self.addCleanup(getattr(obj, 'stop', None) or obj.close)
        return obj

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'KELVO_HOSTING_PASSWORD')}
        env.update(HOME=self.path('home'), XDG_CONFIG_HOME=self.config,
                   XDG_CACHE_HOME=self.path('home', 'cache'), **extra)
        return env

    def cli(self, *args, exe=None, stdin=None, **env):
        return subprocess.run([exe or self.exe, *args], env=self.env(**env), cwd=self.tmp,
                              input=stdin, capture_output=True, text=True, timeout=LIMIT)

    def admin_file(self):
        return os.path.join(self.config, 'KelvoOwnLauncher', 'admin', 'admin.json')

    def write_settings(self, settings):
        os.makedirs(os.path.dirname(self.admin_file()), exist_ok=True)
        with open(self.admin_file(), 'w') as f:
            json.dump(settings, f)

    def hosting(self, server, public='http://127.0.0.1:9/updates', port=None, selected=''):
        """Stored settings with one SFTP profile "host" and no stored password."""
        return {'upload': {
            'afterPack': False, 'includeConfig': True, 'selected': selected,
            'servers': [{
                'id': 'host', 'name': 'Loopback sftp', 'protocol': 'sftp', 'host': '127.0.0.1',
                'port': int(port or server.fields['port']), 'username': server.fields['user'],
                'remoteRoot': server.fields['root'] + '/site/updates', 'publicUrl': public,
                'fingerprint': server.fields['fingerprint'],
            }],
        }}

    def on_terminal(self, *args):
        """Runs with standard error on a terminal; answers the exit status,
        standard output and what the terminal received."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([self.exe, *args], env=self.env(), cwd=self.tmp,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b''
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        out = proc.stdout.read().decode()
        proc.stdout.close()
        return proc.wait(LIMIT), out, shown.decode()

    def test_pack_then_upload_then_a_player_installs(self):
        server = self.start(e2e.Server, 'sshd', self.path('server'))
        site = self.start(e2e.Site, server.fields['files'])
        public = site.base + '/site/updates'
        client, output = self.path('client'), self.path('out')
        e2e.make_client(client)
        self.write_settings(self.hosting(server, public))

        # Relative folders are the caller's; the bar is one line redrawn in place.
        code, out, shown = self.on_terminal('pack', '--source', 'client', '--output', 'out',
                                            '--client', 'interlude', '--kind', 'patch',
                                            '--version', '2026.12.15', '--json')
        self.assertEqual(code, 0, shown)
        doc = json.loads(out)
        manifest = os.path.join(output, 'interlude', 'patch.manifest.json')
        self.assertEqual((doc['command'], doc['status'], doc['progress']['phase']),
                         ('pack', 'done', 'complete'))
        self.assertEqual(doc['progress']['message'], PACKED + manifest)
        self.assertTrue(os.path.isfile(manifest))
        # The terminal turns each line end into CR LF; the bar's own CRs remain.
        drawn = shown.replace('\r\n', '\n')
        self.assertIn('\r', drawn)
        self.assertEqual(drawn.count('\n'), 1, repr(drawn))
        self.assertTrue(drawn.endswith('\n'))
        self.assertIn('] 100%', drawn)

        # The password comes from the environment, the profile from an option;
        # progress is plain lines when standard error is no terminal.
        up = self.cli('upload', '--output', output, '--client', 'interlude', '--kind', 'patch',
                      '--profile', 'host', KELVO_HOSTING_PASSWORD=server.fields['password'])
        self.assertEqual(up.returncode, 0, up.stderr)
        self.assertEqual(up.stdout, UPLOADED + '\n')
        self.assertNotIn('\r', up.stderr)
        lines = up.stderr.splitlines()
        self.assertIn('upload-connecting: Подключение к Loopback sftp', lines)
        self.assertTrue(any(line.startswith('uploading: ') for line in lines), lines)
        # The upload published launcher.json and stored that configuration,
        # but not this run's options or password.
        with open(self.admin_file()) as f:
            stored = json.load(f)
        self.assertEqual(stored['configUrl'], public + '/launcher.json')
        self.assertEqual(stored['pack']['source'], '')
        self.assertEqual(stored['upload']['selected'], '')
        self.assertNotIn('password', stored['upload']['servers'][0])
        hosted = hosted_tree(server)
        self.assertIn('launcher.json', hosted)
        self.assertIn(os.path.join('interlude', 'patch.manifest.json'), hosted)
        self.assertEqual([p for p in hosted if '.kelvo-' in p], [])

        players = self.path('players')
        made = self.cli('player-exe', players)
        exe = os.path.join(players, 'Kelvo Updater.exe')
        self.assertEqual((made.returncode, made.stdout), (0, exe + '\n'), made.stderr)

        player = self.start(e2e.Harness, 'player', exe, self.path('player'))
        state = player.call('State')
        self.assertTrue(state['configured'])
        self.assertEqual(player.run('Refresh'), [])
        self.assertEqual(player.call('State')['config']['profiles'][0]['patchUrl'],
                         public + '/interlude/patch.manifest.json')
        game = self.path('game')
        os.makedirs(game)
        prefs = dict(state['settings'], selected='interlude', folders={'interlude': game})
        self.assertIsNone(player.call('SaveSettings', prefs))
        records = player.run('StartUpdate', 'patch')
        self.assertEqual(records[-1]['phase'], 'complete', records[-1])
        self.assertEqual(e2e.tree(game), e2e.tree(client))

    def test_hosting_password_sources(self):
        server = self.start(e2e.Server, 'sshd', self.path('server'))
        os.makedirs(os.path.join(server.fields['files'], 'site', 'updates'))
        self.write_settings(self.hosting(server, selected='host'))
        with open(self.admin_file()) as f:
            stored = f.read()
        right, wrong = server.fields['password'], server.fields['password'] + 'x'
        cases = [
            # (arguments, standard input, environment, status, output, error contains)
            (['test-connection', '--password-stdin'], right + '\n', {}, 0, CONNECTION_OK + '\n', ''),
            (['test-connection'], None, {'KELVO_HOSTING_PASSWORD': right}, 0,
             CONNECTION_OK + '\n', ''),
            (['test-connection'], None, {'KELVO_HOSTING_PASSWORD': wrong}, 1, '', ''),
            (['test-connection'], None, {}, 1, '', ENTER_PASSWORD),
            (['probe-fingerprint'], None, {}, 0, server.fields['fingerprint'] + '\n', ''),
        ]
        for args, stdin, env, status, out, err in cases:
            with self.subTest(args=args, env=list(env)):
                r = self.cli(*args, stdin=stdin, **env)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, out)
                if status:
                    self.assertTrue(r.stderr.strip(), 'no reason given')
                self.assertIn(err, r.stderr)
        # A password given to a run is held for that run only.
        with open(self.admin_file()) as f:
            self.assertEqual(f.read(), stored)

    def test_stop_request_during_upload(self):
        rnd = random.Random(27)
        client, output = self.path('client'), self.path('out')
        for i in range(8):
            os.makedirs(os.path.join(client, 'maps'), exist_ok=True)
            with open(os.path.join(client, 'maps', 'part%d.unr' % i), 'wb') as f:
                f.write(rnd.randbytes(256 * 1024))
        packed = self.cli('pack', '--source', client, '--output', output, '--client', 'interlude',
                          '--kind', 'full', '--version', '2026.12.15', '--no-upload')
        self.assertEqual(packed.returncode, 0, packed.stderr)

        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                server = self.start(e2e.Server, 'sshd', self.path('server-' + sig.name))
                relay = self.start(StallingRelay, int(server.fields['port']), 700 * 1024)
                self.write_settings(self.hosting(server, port=relay.port, selected='host'))
                proc = subprocess.Popen(
                    [self.exe, 'upload', '--output', output, '--client', 'interlude',
                     '--kind', 'full', '--json'],
                    env=self.env(KELVO_HOSTING_PASSWORD=server.fields['password']),
                    cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertTrue(relay.stalled.wait(LIMIT), 'the upload never reached the stall')
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=LIMIT)
                # 130 is the program's own answer: a process the signal killed
                # would report -sig here.
                self.assertEqual(proc.returncode, 130, err)
                self.assertEqual(json.loads(out)['status'], 'cancelled')
                self.assertTrue(any(line.startswith('uploading: ') for line in err.splitlines()),
                                err)
                relay.close()

                # Every final name on the hosting holds the whole file; the
                # documents that point at the archives were never published.
                hosted = hosted_tree(server)
                whole = 0
                for rel, data in hosted.items():
                    if data is None or '.kelvo-' in rel:
                        continue
                    with open(os.path.join(output, rel), 'rb') as f:
                        self.assertEqual(data, f.read(), rel)
                    whole += 1
                self.assertGreater(whole, 0, 'nothing reached the hosting before the stall')
                self.assertNotIn(os.path.join('interlude', 'full.manifest.json'), hosted)
                self.assertNotIn('launcher.json', hosted)

    def test_the_readme_job(self):
        """The example job of the README, as written there, publishes."""
        with open(README, encoding='utf-8') as f:
            text = f.read()
        section = text[text.index('## Publishing from a script'):]
        script = section[section.index('```sh\n') + 6:]
        script = script[:script.index('```')]
        job = self.path('publish-client.sh')
        with open(job, 'w') as f:
            f.write(script)

        server = self.start(e2e.Server, 'sshd', self.path('server'))
        settings = self.hosting(server)
        settings['upload']['servers'][0]['id'] = 'main'
        self.write_settings(settings)
        client = self.path('client')
        e2e.make_client(client)
        ci = self.path('ci')
        os.makedirs(ci)
        r = subprocess.run(['sh', job, client], cwd=ci, capture_output=True, text=True,
                           timeout=LIMIT,
                           env=self.env(KELVO_ADMIN=self.exe, CI_PROJECT_DIR=ci,
                                        HOSTING_PASSWORD=server.fields['password']))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(ci, 'upload.json')) as f:
            self.assertEqual(json.load(f)['status'], 'done')
        self.assertIn(os.path.join('interlude', 'patch.manifest.json'), hosted_tree(server))

        # A failing step ends the job with its status.
        r = subprocess.run(['sh', job, client], cwd=ci, capture_output=True, text=True,
                           timeout=LIMIT,
                           env=self.env(KELVO_ADMIN=self.exe, CI_PROJECT_DIR=ci,
                                        HOSTING_PASSWORD=server.fields['password'] + 'x'))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('publication failed', r.stderr)

    def test_bad_usage(self):
        cases = [
            (['frobnicate'], 'unknown command'),
            (['pack', '--bogus'], 'unknown option --bogus'),
            (['pack', '--kind'], '--kind needs a value'),
            (['pack', '--kind='], '--kind needs a value'),
            (['pack', '--client', 'a', '--client', 'b'], 'given twice'),
            (['pack', '--upload', '--no-upload'], 'contradict'),
            (['pack', 'extra'], 'takes no argument'),
            (['upload', '--password', 'secret'], 'never taken from the command line'),
            (['upload', '--password=secret'], 'never taken from the command line'),
            (['export-config'], 'needs a folder'),
            (['export-config', 'a', 'b'], 'takes one folder'),
            (['probe-fingerprint', '--source', 'x'], 'does not take --source'),
            (['workshop-build', '--with-exe'], 'does not take --with-exe'),
            (['test-connection', '--password-stdin'], 'no password'),  # empty standard input
        ]
        for args, why in cases:
            with self.subTest(args=args):
                r = self.cli(*args, stdin='')
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, '')
                self.assertIn(why, r.stderr)
                self.assertIn('Usage: kelvo-admin COMMAND', r.stderr)
                self.assertFalse(os.path.exists(self.config), 'bad usage touched the data folder')

        helped = self.cli('--help')
        self.assertEqual((helped.returncode, helped.stderr), (0, ''))
        listed = [line.split()[0] for line in helped.stdout.splitlines()
                  if line.startswith('  ') and not line.startswith('   ')
                  and not line.lstrip().startswith('-')]
        self.assertEqual(listed, COMMANDS)

    def test_refused_while_the_screen_builds_in_the_workshop(self):
        # A workshop whose interface tool waits: the screen's build holds the
        # workshop lock while it runs.
        ws = self.path('ws')
        started = self.path('tool-started')
        for rel, text, mode in [
            ('CMakeLists.txt', 'project(W)\n', 0o644),
            ('prepare-ui.cjs', '\n', 0o644),
            ('.tools/cmake/bin/cmake', '#!/bin/sh\nexit 1\n', 0o755),
            ('.tools/node/node', '#!/bin/sh\necho up > "%s"\nexec sleep 600\n' % started, 0o755),
        ]:
            p = os.path.join(ws, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, 'w') as f:
                f.write(text)
            os.chmod(p, mode)
        # The command line runs from the workshop's dist folder.
        exe = os.path.join(ws, 'dist', 'kelvo-admin')
        os.makedirs(os.path.dirname(exe))
        shutil.copy2(self.exe, exe)

        # The screen shares the data folder; its window is open (it holds the
        # single-instance lock), which the command line does not mind.
        runtime = self.path('runtime')
        os.makedirs(runtime, mode=0o700)
        window = open(os.path.join(runtime, 'kelvo-own-launcher-admin.lock'), 'w')
        self.addCleanup(window.close)
        fcntl.flock(window, fcntl.LOCK_EX | fcntl.LOCK_NB)
        screen = self.start(e2e.Harness, 'admin', os.path.join(ws, 'kelvo-admin'),
                            self.path('home'))
        settings = screen.call('State')['admin']
        settings['configUrl'] = 'https://updates.example.test/launcher.json'
        self.assertIsNone(screen.call('SaveAdmin', settings))
        built = []

        def build():
            try:
                built.append(screen.call('BuildWorkshop'))
            except AssertionError as e:
                built.append(str(e))
        builder = threading.Thread(target=build)
        builder.start()
        self.addCleanup(builder.join, LIMIT)
        self.addCleanup(lambda: builder.is_alive() and screen.call('Cancel'))
        deadline = time.time() + LIMIT
        while not os.path.exists(started):
            self.assertLess(time.time(), deadline, 'the build never started its tool')
            self.assertTrue(builder.is_alive(), built)
            time.sleep(0.05)

        export = self.path('export')
        for args in (['export-config', export], ['workshop-build']):
            with self.subTest(args=args):
                r = self.cli(*args, exe=exe, XDG_RUNTIME_DIR=runtime)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, '', WORKSHOP_BUSY + '\n'))
        self.assertFalse(os.path.exists(export))

        screen.call('Cancel')
        builder.join(LIMIT)
        self.assertFalse(builder.is_alive())
        r = self.cli('export-config', export, exe=exe, XDG_RUNTIME_DIR=runtime)
        self.assertEqual((r.returncode, r.stdout), (0, export + '\n'), r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(export, 'launcher.json')))


def main():
    global ADMIN
    p = argparse.ArgumentParser()
    p.add_argument('--admin', required=True)
    p.add_argument('--harness', required=True)
    a, rest = p.parse_known_args()
    ADMIN = os.path.abspath(a.admin)
    e2e.HARNESS = os.path.abspath(a.harness)
    unittest.main(argv=[sys.argv[0], '-v', *rest])


if __name__ == '__main__':
    main()
