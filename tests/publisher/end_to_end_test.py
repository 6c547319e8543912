#!/usr/bin/env python3
"""A release from the administrator to a player, end to end.

For each hosting kind (vsftpd over explicit FTPS, OpenSSH's sshd over SFTP):
the administrator application, hosted by kelvo-harness, packs a small client
and uploads it with the signed configuration right after the pack; the
server's folder is served over loopback HTTP; the administrator writes a
player launcher with CreatePlayerExe; that launcher, hosted by the harness as
the player edition, installs the client from the loopback address, and the
installed folder must equal the source folder byte for byte.

    end_to_end_test.py --harness PATH --template PATH
"""
import argparse
import functools
import glob
import http.server
import json
import os
import queue
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

HARNESS = TEMPLATE = ''
SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'servers.py')
LIMIT = 180  # seconds: a guard against hanging, not a speed check


def tree(root):
    """Every folder and file below root: {relative path: bytes or None}."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root)] = None
        for f in files:
            p = os.path.join(folder, f)
            with open(p, 'rb') as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


class Server:
    """One servers.py server; it stops when its standard input closes."""

    def __init__(self, kind, root, *extra):
        self.proc = subprocess.Popen([sys.executable, SERVERS, kind, root, *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith('READY '):
            self.stop()
            raise AssertionError('%s did not start: %r' % (kind, line))
        self.fields = dict(w.split('=', 1) for w in line.split()[1:])

    def stop(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Site:
    """The hosting's public side: a folder served over loopback HTTP, with
    the request paths recorded."""

    def __init__(self, folder):
        self.paths = []
        owner = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                owner.paths.append(self.path)
                super().do_GET()

        self.server = http.server.ThreadingHTTPServer(
            ('127.0.0.1', 0), functools.partial(Handler, directory=folder))
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = 'http://127.0.0.1:%d' % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Harness:
    """kelvo-harness hosting one edition with its own user folders; its
    events are collected from the moment it starts."""

    def __init__(self, kind, exe, home, extra_env=None, template=None):
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, 'config'),
                   XDG_CACHE_HOME=os.path.join(home, 'cache'), **(extra_env or {}))
        args = [HARNESS, '--kind', kind, '--exe', exe]
        if template:
            args += ['--template', template]
        self.home = home
        self.proc = subprocess.Popen(args, cwd=home, env=env, stdout=subprocess.PIPE, text=True)
        self.base = self.proc.stdout.readline().strip()
        if not self.base.startswith('http://127.0.0.1:'):
            self.proc.kill()
            self.proc.wait()
            raise AssertionError('harness did not start: %r' % self.base)
        self.events = queue.Queue()
        stream = urllib.request.urlopen(self.base + '/events', timeout=LIMIT)
        assert stream.readline().startswith(b': ready')  # subscribed from here on
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def data_file(self, name):
        """The one file of that name in the edition's data folder (a player's
        folder is named after its executable's folder)."""
        found = glob.glob(os.path.join(self.home, 'config', 'KelvoOwnLauncher', '**', name),
                          recursive=True)
        assert len(found) == 1, found
        return found[0]

    def _read(self, stream):
        name = None
        try:
            for raw in stream:
                line = raw.decode('utf-8').rstrip('\n')
                if line.startswith('event: '):
                    name = line[7:]
                elif line.startswith('data: ') and name:
                    self.events.put((name, json.loads(line[6:])))
                    name = None
        except OSError:
            pass

    def call(self, method, *args):
        req = urllib.request.Request(self.base + '/call', method='POST',
                                     data=json.dumps({'method': method, 'args': list(args)}).encode())
        with urllib.request.urlopen(req, timeout=LIMIT) as r:
            answer = json.load(r)
        if 'error' in answer:
            raise AssertionError('%s: %s' % (method, answer['error']))
        return answer['result']

    def run(self, method, *args):
        """Starts an operation and returns its progress records up to its idle event."""
        self.call(method, *args)
        records = []
        while True:
            name, data = self.events.get(timeout=LIMIT)
            if name == 'idle':
                return records
            records.append(data)

    def close(self):
        try:
            self.call('WindowClose')
            self.proc.wait(10)
        except (OSError, AssertionError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def make_client(root):
    """A small client: nested folders, an empty file, a Cyrillic name and a
    binary file of some hundred KiB."""
    rnd = random.Random(14)
    files = {
        'system/l2.exe': bytes(rnd.getrandbits(8) for _ in range(300 * 1024)),
        'system/Engine.dll': b'MZ' + bytes(rnd.getrandbits(8) for _ in range(40000)),
        'system/l2.ini': b'[Engine]\r\nLanguage=ru\r\n',
        'maps/world/24_21.unr': b'map ' * 20000,
        'textures/Руны.utx': 'Руны и знаки\n'.encode() * 500,
        'system/empty.int': b'',
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)


# The two hostings by profile protocol: the servers.py kind, and whether it speaks TLS.
HOSTINGS = {
    'ftps': ('vsftpd', True),
    'sftp': ('sshd', False),
}


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='kelvo-e2e-')
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def start(self, cls, *args, **kw):
        obj = cls(*args, **kw)
        self.addCleanup(getattr(obj, 'stop', None) or obj.close)
        return obj

    def release_and_install(self, protocol):
        kind, tls = HOSTINGS[protocol]
        extra_env, server_args = {}, []
        if tls:
            certs = self.path('certs')
            ca = Server('certs', certs)  # makes the files and ends
            ca.stop()
            # The administrator's system trusts the test CA.
            extra_env['SSL_CERT_FILE'] = ca.fields['ca']
            server_args = ['--cert', os.path.join(certs, 'server.pem'),
                           '--key', os.path.join(certs, 'server.key')]
        server = self.start(Server, kind, self.path('server'), *server_args)
        site = self.start(Site, server.fields['files'])

        client = self.path('client')
        make_client(client)
        output = self.path('out')

        # The administrator packs and, right after, uploads with the
        # configuration; the configuration address comes from the upload.
        admin = self.start(Harness, 'admin', self.path('admin', 'kelvo-admin'), self.path('admin'),
                           extra_env=extra_env, template=TEMPLATE)
        settings = admin.call('State')['admin']
        self.assertEqual(settings['configUrl'], '')
        public = site.base + '/site/updates'
        settings['pack'].update(source=client, output=output, profile='interlude', kind='patch',
                                version='2026.12.15', bases=[])
        settings['upload'] = {
            'afterPack': True, 'includeConfig': True, 'selected': 'host',
            'servers': [{
                'id': 'host', 'name': 'Loopback ' + protocol, 'protocol': protocol,
                'host': '127.0.0.1', 'port': int(server.fields['port']),
                'username': server.fields['user'], 'password': server.fields['password'],
                'hasPassword': False, 'remoteRoot': server.fields['root'] + '/site/updates',
                'publicUrl': public, 'fingerprint': server.fields.get('fingerprint', ''),
            }],
        }
        self.assertIsNone(admin.call('SaveAdmin', settings))
        records = admin.run('Pack')
        phases = [r['phase'] for r in records]
        self.assertNotIn('error', phases, records[-1])
        self.assertIn('packed', phases)
        self.assertLess(phases.index('packed'), phases.index('upload-connecting'))
        self.assertEqual(records[-1]['phase'], 'complete')
        self.assertEqual(records[-1]['message'],
                         'Пакет выгружен. Локальная копия сохранена в папке результата')

        # The hosting holds the package and launcher.json, nothing half-sent.
        hosted = tree(os.path.join(server.fields['files'], 'site', 'updates'))
        self.assertIn('launcher.json', hosted)
        self.assertIn(os.path.join('interlude', 'patch.manifest.json'), hosted)
        self.assertEqual([p for p in hosted if '.kelvo-' in p], [])
        self.assertEqual(admin.call('State')['admin']['configUrl'], public + '/launcher.json')

        # The player launcher carries that address and the administrator's key.
        players = self.path('players')
        exe = admin.call('CreatePlayerExe', players)
        self.assertEqual(exe, os.path.join(players, 'Kelvo Updater.exe'))
        with open(exe, 'rb') as f, open(TEMPLATE, 'rb') as t:
            written, template = f.read(), t.read()
        self.assertGreater(len(written), len(template))
        self.assertTrue(written.startswith(template), 'the template is not kept byte for byte')
        with open(admin.data_file('publisher-keys.json')) as f:
            public_key = json.load(f)['public']

        # The written executable itself checks its source: embedded, verified.
        report = self.path('check', 'report.json')
        os.makedirs(os.path.dirname(report))
        subprocess.run([exe, '--check-source', report], check=True, timeout=LIMIT,
                       env=dict(os.environ, HOME=self.path('check'),
                                XDG_CONFIG_HOME=self.path('check', 'config')))
        with open(report) as f:
            checked = json.load(f)
        self.assertEqual((checked['source'], checked['url'], checked['configVerified'],
                          checked.get('error', '')),
                         ('embedded', public + '/launcher.json', True, ''))
        self.assertEqual(checked['patchFiles'], {'interlude': 6})

        # The player installs the client from the loopback address.
        player = self.start(Harness, 'player', exe, self.path('player'))
        state = player.call('State')
        self.assertTrue(state['configured'])
        with open(player.data_file('source.json')) as f:
            self.assertEqual(json.load(f), {'configUrl': public + '/launcher.json',
                                            'publicKey': public_key})
        self.assertEqual(player.run('Refresh'), [])
        profile = player.call('State')['config']['profiles'][0]
        self.assertEqual(profile['patchUrl'], public + '/interlude/patch.manifest.json')

        game = self.path('game')
        os.makedirs(game)
        prefs = dict(state['settings'], selected='interlude', folders={'interlude': game})
        self.assertIsNone(player.call('SaveSettings', prefs))
        records = player.run('StartUpdate', 'patch')
        self.assertEqual(records[-1]['phase'], 'complete', records[-1])
        self.assertEqual(tree(game), tree(client))
        # Everything came from the hosting's public side.
        self.assertIn('/site/updates/launcher.json', site.paths)
        self.assertIn('/site/updates/interlude/patch.manifest.json', site.paths)
        self.assertTrue(any(p.startswith('/site/updates/interlude/objects/') for p in site.paths))

    def test_ftps_to_vsftpd(self):
        self.release_and_install('ftps')

    def test_sftp_to_sshd(self):
        self.release_and_install('sftp')


def main():
    global HARNESS, TEMPLATE
    p = argparse.ArgumentParser()
    p.add_argument('--harness', required=True)
    p.add_argument('--template', required=True)
    a, rest = p.parse_known_args()
    HARNESS, TEMPLATE = os.path.abspath(a.harness), os.path.abspath(a.template)
    unittest.main(argv=[sys.argv[0], '-v', *rest])


if __name__ == '__main__':
    main()
