"""What the window tests share: waiting, loopback ports and the X windows
that the xwin helper lists."""
import json
import socket
import subprocess
import time


def until(check, what, limit=60.0, step=0.1):
    """Waits for a condition (a guard against hanging, not a speed check)."""
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError('gave up waiting for ' + what)
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        socket.create_connection(('127.0.0.1', port), timeout=1).close()
        return True
    except OSError:
        return False


def windows(xwin):
    """The top-level windows of the display, as the xwin helper lists them."""
    out = subprocess.run([xwin, 'list'], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]
