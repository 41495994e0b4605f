#!/usr/bin/python3
"""Quit while a sign-in trip waits for a browser that shows nothing.

    tests/harness/with-desktop /usr/bin/python3 bench/quit_waiting.py build/<dir>/src/nupi [N]

Each run starts the real program in a private home, lets it settle, then
either starts a sign-in whose default browser exits at once (the trip waits
for a return that never comes) or leaves it idle, and times SIGTERM to the
process's exit. Prints p50/p95 in milliseconds of both, and their ratio.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell", "tests"))
from control_client import ControlClient  # noqa: E402


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def fake_authority():
    # Any loopback address does: the browser never asks it.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


def one(program, waiting):
    home = tempfile.mkdtemp(prefix="nupi-bench-quit-")
    try:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   NUPI_TEST_SOCKET=os.path.join(home, "control.sock"))
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "nothing.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Nothing\nExec=/bin/true %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        for scheme in ("x-scheme-handler/http", "x-scheme-handler/https"):
            subprocess.run(["xdg-mime", "default", "nothing.desktop", scheme], env=env, check=True)
        p = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        c = ControlClient.connect(env["NUPI_TEST_SOCKET"], 60)
        c.wait_until("main", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 60)
        auth = fake_authority()
        if waiting:
            base = f"http://127.0.0.1:{auth.getsockname()[1]}"
            c.eval("main", "window.__NUPI_IPC__.invoke('sign_in', { apiBase: %r, deviceName: 'bench', provider: 'google',"
                   " ticket: 't' }).catch(() => {}); return true;" % base)
        time.sleep(1.5)
        c.close()
        t0 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        p.wait(30)
        took = (time.monotonic() - t0) * 1000
        auth.close()
        return took
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    program = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    idle, waiting = [], []
    for _ in range(n):
        idle.append(one(program, False))
        waiting.append(one(program, True))
    for name, xs in (("SIGTERM to exit, nothing waiting", idle), ("SIGTERM to exit, a sign-in trip waiting", waiting)):
        print(f"{name}: p50 {pct(xs, 50):.0f} ms, p95 {pct(xs, 95):.0f} ms over {len(xs)}")
    print(f"ratio of the medians: {pct(waiting, 50) / pct(idle, 50):.2f}")


if __name__ == "__main__":
    main()
