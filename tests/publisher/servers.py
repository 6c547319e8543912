#!/usr/bin/python3
"""Loopback servers for the publisher tests.

    servers.py KIND ROOT [options]

Starts one server on 127.0.0.1 with a throwaway configuration under ROOT,
prints one line "READY key=value ..." and runs until its standard input
closes (the test ended or died), then stops the server and everything it
started. KIND is one of:

  vsftpd    vsftpd, FTP and explicit FTPS with session reuse required
  sshd      OpenSSH's sshd with its SFTP subsystem (posix-rename offered);
            with --trickle SECONDS or --stall-after BYTES the port named
            is a relay in front of it that passes the server's bytes on
            slowly (a little every SECONDS) or stops passing them
  paramiko  a small SFTP server without posix-rename
  pyftpdlib pyftpdlib, FTP or explicit FTPS (with --cert); it offers MLSD
            where vsftpd only lists in the "ls -l" form
  stub      a scriptable FTP/FTPS server for faults (--fault NAME)
"""

import argparse
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

USER = "kelvo"
PASSWORD = "s3cret-pass"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=60):
    until = time.time() + limit
    while time.time() < until:
        if proc is not None and proc.poll() is not None:
            raise SystemExit("server exited with %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not start on port %d" % port)


def ready(**fields):
    print("READY " + " ".join("%s=%s" % kv for kv in fields.items()), flush=True)


def wait_for_parent():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def fingerprint_of(pubkey_path):
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", pubkey_path],
                         check=True, capture_output=True, text=True).stdout
    return out.split()[1]


def run_vsftpd(a):
    port = free_port()
    pasv = 20000 + (os.getpid() * 37) % 30000
    files = os.path.join(a.root, "files")
    os.makedirs(files, exist_ok=True)
    os.chmod(files, 0o755)
    os.makedirs(os.path.join(a.root, "empty"), exist_ok=True)
    conf = os.path.join(a.root, "vsftpd.conf")
    with open(conf, "w") as f:
        # Run as the launching user: no root, no system accounts; the
        # anonymous login is the writable account of this server.
        f.write("""listen=YES
listen_address=127.0.0.1
listen_port=%(port)d
background=NO
run_as_launching_user=YES
anonymous_enable=YES
local_enable=NO
no_anon_password=NO
anon_root=%(files)s
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=%(pmin)d
pasv_max_port=%(pmax)d
seccomp_sandbox=NO
xferlog_enable=NO
syslog_enable=NO
vsftpd_log_file=%(root)s/vsftpd.log
secure_chroot_dir=%(root)s/empty
""" % dict(port=port, files=files, root=a.root, pmin=pasv, pmax=pasv + 50))
        if a.cert:
            f.write("""ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file=%s
rsa_private_key_file=%s
""" % (a.cert, a.key))
    proc = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdin=subprocess.DEVNULL)
    try:
        wait_listening(port, proc)
        # Without root there is no chroot: the server's paths are the real
        # ones, so clients address the files folder by its full path.
        ready(port=port, user="anonymous", password=PASSWORD, files=files, root=files)
        wait_for_parent()
    finally:
        stop(proc)


def run_sshd(a):
    port = free_port()
    root = a.root
    files = os.path.join(root, "files")
    os.makedirs(files, exist_ok=True)
    key = os.path.join(root, "hostkey")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    # sshd checks passwords against the account files; a private mount
    # namespace gives it our own copies, so no system account is touched.
    # The test account has the uid of the caller (root, or root inside a
    # user namespace), which the configuration permits.
    with open(os.path.join(root, "passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\n")
        f.write("%s:x:0:0:test:%s:/bin/sh\n" % (USER, files))
        f.write("sshd:x:0:0:privsep:/run/sshd:/usr/sbin/nologin\n")
    with open(os.path.join(root, "shadow"), "w") as f:
        f.write("root:*:19000:0:99999:7:::\n")
        f.write("%s:%s:19000:0:99999:7:::\n" % (USER, subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD, check=True, capture_output=True, text=True).stdout.strip()))
        f.write("sshd:*:19000:0:99999:7:::\n")
    os.chmod(os.path.join(root, "shadow"), 0o600)
    conf = os.path.join(root, "sshd_config")
    with open(conf, "w") as f:
        f.write("""ListenAddress 127.0.0.1
Port %(port)d
HostKey %(key)s
PidFile %(root)s/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin yes
AllowUsers %(user)s
StrictModes no
Subsystem sftp internal-sftp
""" % dict(port=port, key=key, root=root, user=USER))
    script = os.path.join(root, "start.sh")
    with open(script, "w") as f:
        f.write("""set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mkdir -m 0755 /run/sshd
mount --bind %(root)s/passwd /etc/passwd
mount --bind %(root)s/shadow /etc/shadow
exec /usr/sbin/sshd -D -e -f %(conf)s
""" % dict(root=root, conf=conf))
    cmd = ["unshare", "-m", "sh", script] if os.getuid() == 0 else ["unshare", "-Urm", "sh", script]
    log = open(os.path.join(root, "sshd.log"), "w")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        wait_listening(port, proc)
        if a.trickle or a.stall_after is not None:
            port = relay(port, a.trickle, a.stall_after)
        ready(port=port, user=USER, password=PASSWORD, files=files, root=files,
              fingerprint=fingerprint_of(key + ".pub"))
        wait_for_parent()
    finally:
        stop(proc)


def relay(target, trickle, stall_after):
    """A port in front of `target`: the client's bytes go on at once; the
    server's go on 64 bytes every `trickle` seconds, or stop for good after
    `stall_after` bytes (both connections stay open)."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)

    def pump(src, dst, slow):
        passed = 0
        try:
            while True:
                data = src.recv(64 if slow else 65536)
                if not data:
                    break
                if slow and stall_after is not None:
                    data = data[: max(0, stall_after - passed)]
                dst.sendall(data)
                passed += len(data)
                if slow and stall_after is not None and passed >= stall_after:
                    time.sleep(3600)
                if slow and trickle:
                    time.sleep(trickle)
        except OSError:
            pass
        for sock in (src, dst):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve():
        while True:
            client, _ = lsock.accept()
            server = socket.create_connection(("127.0.0.1", target))
            threading.Thread(target=pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=pump, args=(server, client, True), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return lsock.getsockname()[1]


def run_paramiko(a):
    import paramiko
    files = os.path.join(a.root, "files")
    os.makedirs(files, exist_ok=True)
    key = paramiko.Ed25519Key.from_private_key_file(gen_ed25519(a.root))

    class Server(paramiko.ServerInterface):
        def check_auth_password(self, username, password):
            if username == USER and password == PASSWORD:
                return paramiko.AUTH_SUCCESSFUL
            return paramiko.AUTH_FAILED

        def get_allowed_auths(self, username):
            return "password"

        def check_channel_request(self, kind, chanid):
            return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    class Handle(paramiko.SFTPHandle):
        def stat(self):
            return paramiko.SFTPAttributes.from_stat(os.fstat(self.writefile.fileno()))

    def attrs(path):
        return paramiko.SFTPAttributes.from_stat(os.stat(path))

    def err(e):
        return paramiko.SFTPServer.convert_errno(e.errno)

    class FS(paramiko.SFTPServerInterface):
        def stat(self, path):
            try:
                return attrs(path)
            except OSError as e:
                return err(e)

        lstat = stat

        def open(self, path, flags, attr):
            try:
                fd = os.open(path, flags, 0o644)
                h = Handle(flags)
                h.writefile = os.fdopen(fd, "wb")
                h.filename = path
                return h
            except OSError as e:
                return err(e)

        def remove(self, path):
            try:
                os.remove(path)
                return paramiko.SFTP_OK
            except OSError as e:
                return err(e)

        def rename(self, old, new):
            # Plain SFTP rename: an existing target is refused.
            if os.path.exists(new):
                return paramiko.SFTP_FAILURE
            try:
                os.rename(old, new)
                return paramiko.SFTP_OK
            except OSError as e:
                return err(e)

        def mkdir(self, path, attr):
            try:
                os.mkdir(path)
                return paramiko.SFTP_OK
            except OSError as e:
                return err(e)

        def canonicalize(self, path):
            return os.path.normpath(path)

    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    port = lsock.getsockname()[1]

    def serve():
        while True:
            conn, _ = lsock.accept()
            t = paramiko.Transport(conn)
            t.add_server_key(key)
            t.set_subsystem_handler("sftp", paramiko.SFTPServer, FS)
            t.start_server(server=Server())

    threading.Thread(target=serve, daemon=True).start()
    ready(port=port, user=USER, password=PASSWORD, files=files, root=files,
          fingerprint=fingerprint_of(os.path.join(a.root, "hostkey.pub")))
    wait_for_parent()


def run_pyftpdlib(a):
    import logging
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
    from pyftpdlib.servers import FTPServer

    files = os.path.join(a.root, "files")
    os.makedirs(files, exist_ok=True)
    logging.basicConfig(filename=os.path.join(a.root, "pyftpdlib.log"), level=logging.INFO)
    auth = DummyAuthorizer()
    auth.add_user(USER, PASSWORD, files, perm="elradfmwMT")
    if a.cert:
        class DTP(TLS_DTPHandler):
            # 1.5.7 resets a client that starts the data handshake before
            # sending its command; reading during the handshake fixes it.
            def readable(self):
                return self._ssl_accepting or super().readable()

        class Handler(TLS_FTPHandler):
            certfile = a.cert
            keyfile = a.key
            tls_control_required = True
            tls_data_required = True
            dtp_handler = DTP
    else:
        class Handler(FTPHandler):
            pass
    Handler.authorizer = auth
    pasv = 20000 + (os.getpid() * 53) % 30000
    Handler.passive_ports = range(pasv, pasv + 50)
    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.address[1]
    threading.Thread(target=server.serve_forever, kwargs={"handle_exit": False},
                     daemon=True).start()
    # The account's home is the server's root: paths start at "/".
    ready(port=port, user=USER, password=PASSWORD, files=files, root="/")
    wait_for_parent()
    server.close_all()


def gen_ed25519(root):
    path = os.path.join(root, "hostkey")
    if not os.path.exists(path):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
    return path


# ---- the scriptable FTP server ----

class Stub:
    """One FTP session at a time, each command in its own small handler.

    Faults: no-auth-tls, prot-refused, pasv-other-host, truncate, silent,
    cut, no-replace (RNTO onto an existing name is refused, as Windows
    servers do). Every command received is appended to ROOT/commands.log."""

    def __init__(self, a):
        self.a = a
        self.files = os.path.join(a.root, "files")
        os.makedirs(self.files, exist_ok=True)
        self.log = open(os.path.join(a.root, "commands.log"), "a", buffering=1)
        self.tls = None
        if a.cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(a.cert, a.key)

    def real(self, path):
        p = os.path.normpath(os.path.join(self.cwd, path)) if not path.startswith("/") else os.path.normpath(path)
        return p, os.path.join(self.files, p.lstrip("/"))

    def serve(self, conn):
        self.ctl = conn
        self.rfile = conn.makefile("rb")
        self.cwd = "/"
        self.prot = False
        self.pasv = None
        self.rnfr = None
        self.reply("220 stub ready")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            line = line.decode("utf-8", "replace").rstrip("\r\n")
            self.log.write(line if not line.startswith("PASS ") else "PASS ***")
            self.log.write("\n")
            cmd, _, arg = line.partition(" ")
            h = getattr(self, "cmd_" + cmd.upper(), None)
            if h is None:
                self.reply("502 not implemented")
            elif h(arg) == "quit":
                return

    def reply(self, text):
        self.ctl.sendall((text + "\r\n").encode())

    def cmd_AUTH(self, arg):
        if self.a.fault == "no-auth-tls" or not self.tls:
            return self.reply("500 AUTH not understood")
        self.reply("234 proceed")
        self.ctl = self.tls.wrap_socket(self.ctl, server_side=True)
        self.rfile = self.ctl.makefile("rb")

    def cmd_USER(self, arg):
        self.reply("331 password please")

    def cmd_PASS(self, arg):
        if arg == PASSWORD:
            self.reply("230 logged in")
        else:
            self.reply("530 login incorrect")

    def cmd_FEAT(self, arg):
        self.ctl.sendall(b"211-Features:\r\n EPSV\r\n PASV\r\n SIZE\r\n UTF8\r\n211 End\r\n")

    def cmd_OPTS(self, arg):
        self.reply("200 ok")

    def cmd_TYPE(self, arg):
        self.reply("200 binary")

    def cmd_PBSZ(self, arg):
        self.reply("200 PBSZ=0")

    def cmd_PROT(self, arg):
        if self.a.fault == "prot-refused":
            return self.reply("536 PROT P not supported")
        self.prot = arg == "P"
        self.reply("200 protection set")

    def cmd_PWD(self, arg):
        self.reply('257 "%s" is the current folder' % self.cwd.replace('"', '""'))

    def cmd_CWD(self, arg):
        p, r = self.real(arg)
        if os.path.isdir(r):
            self.cwd = p
            self.reply("250 ok")
        else:
            self.reply("550 no such folder")

    def cmd_MKD(self, arg):
        p, r = self.real(arg)
        try:
            os.mkdir(r)
            self.reply('257 "%s" created' % p)
        except OSError:
            self.reply("550 cannot create")

    def open_pasv(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        s.settimeout(20)
        self.pasv = s
        return s.getsockname()[1]

    def cmd_EPSV(self, arg):
        if self.a.fault == "pasv-other-host":
            return self.reply("500 EPSV not understood")
        self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.open_pasv())

    def cmd_PASV(self, arg):
        port = self.open_pasv()
        host = "10,255,255,1" if self.a.fault == "pasv-other-host" else "127,0,0,1"
        self.reply("227 Entering Passive Mode (%s,%d,%d)" % (host, port >> 8, port & 255))

    def cmd_STOR(self, arg):
        p, r = self.real(arg)
        if not self.pasv:
            return self.reply("425 use PASV first")
        self.reply("150 ok to send")
        data, _ = self.pasv.accept()
        self.pasv.close()
        self.pasv = None
        if self.prot:
            data = self.tls.wrap_socket(data, server_side=True)
        got = 0
        with open(r, "wb") as f:
            while True:
                chunk = data.recv(65536)
                if not chunk:
                    break
                if self.a.fault == "truncate":
                    chunk = chunk[: max(0, len(chunk) - 1)]
                f.write(chunk)
                f.flush()
                got += len(chunk)
                if self.a.fault in ("silent", "cut") and got >= self.a.after:
                    if self.a.fault == "silent":
                        # Keeps both connections open and says nothing.
                        time.sleep(3600)
                    for sock in (data, self.ctl):
                        try:
                            sock.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                    data.close()
                    return "quit"
        try:
            if self.prot:
                data = data.unwrap()
        except (OSError, ValueError):
            pass
        data.close()
        self.reply("226 transfer complete")

    def cmd_SIZE(self, arg):
        p, r = self.real(arg)
        if os.path.isfile(r):
            self.reply("213 %d" % os.path.getsize(r))
        else:
            self.reply("550 no such file")

    def cmd_RNFR(self, arg):
        p, r = self.real(arg)
        if os.path.exists(r):
            self.rnfr = r
            self.reply("350 ready for RNTO")
        else:
            self.reply("550 no such file")

    def cmd_RNTO(self, arg):
        p, r = self.real(arg)
        if not self.rnfr:
            return self.reply("503 RNFR first")
        if self.a.fault == "no-replace" and os.path.exists(r):
            self.rnfr = None
            return self.reply("550 Cannot create a file when that file already exists.")
        os.replace(self.rnfr, r)
        self.rnfr = None
        self.reply("250 renamed")

    def cmd_DELE(self, arg):
        p, r = self.real(arg)
        try:
            os.remove(r)
            self.reply("250 deleted")
        except OSError:
            self.reply("550 cannot delete")

    def cmd_QUIT(self, arg):
        self.reply("221 bye")
        return "quit"


def run_stub(a):
    stub = Stub(a)
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    port = lsock.getsockname()[1]

    def serve():
        while True:
            conn, _ = lsock.accept()
            try:
                stub.serve(conn)
            except (OSError, ssl.SSLError):
                pass
            finally:
                try:
                    conn.close()
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    ready(port=port, user=USER, password=PASSWORD, files=stub.files, root="/")
    wait_for_parent()


def make_certs(root):
    """A test CA, a server certificate it signed for 127.0.0.1 and localhost,
    one for another name, and a self-signed one nobody trusts."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=root)
    os.makedirs(root, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj", "/CN=Kelvo test CA")
    for name, san in (("server", "IP:127.0.0.1,DNS:localhost"), ("wrongname", "DNS:other.example")):
        run("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(os.path.join(root, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", name + ".pem", "-days", "3", "-extfile", name + ".ext")
    run("req", "-x509", *ec, "-keyout", "untrusted.key", "-out", "untrusted.pem", "-days", "3",
        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
    ready(ca=os.path.join(root, "ca.pem"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["vsftpd", "sshd", "paramiko", "pyftpdlib", "stub", "certs"])
    p.add_argument("root")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--fault", default="")
    p.add_argument("--after", type=int, default=1 << 20)
    p.add_argument("--trickle", type=float, default=0)
    p.add_argument("--stall-after", type=int, default=None)
    a = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if a.kind == "certs":
        return make_certs(a.root)
    {"vsftpd": run_vsftpd, "sshd": run_sshd, "paramiko": run_paramiko, "pyftpdlib": run_pyftpdlib,
     "stub": run_stub}[a.kind](a)


if __name__ == "__main__":
    main()
