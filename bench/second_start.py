#!/usr/bin/python3
"""Second start of the real program against the running copy.

    tests/harness/with-desktop /usr/bin/python3 bench/second_start.py build/<dir>/src/nupi [N]

Times N second starts from exec to their exit and to the link's arrival in
the page as "nupi://opened", and, as the peer, N gdbus calls of the same
ExecuteCallback with the same arguments. Prints p50/p95 in milliseconds.
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell", "tests"))
from control_client import ControlClient  # noqa: E402


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def main():
    program = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    tmp = tempfile.mkdtemp(prefix="nupi-bench-")
    sock = os.path.join(tmp, "control.sock")
    first = subprocess.Popen([program], env=dict(os.environ, NUPI_TEST_SOCKET=sock),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        c = ControlClient.connect(sock, 60)
        c.wait_until("main", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 60)
        c.eval("main", "window.__arr = {};"
               "await window.__NUPI_IPC__.invoke('plugin:event|listen', { event: 'nupi://opened' });"
               "window.__NUPI_IPC__.on('nupi://opened', null, (e) => { window.__arr[e.payload] = Date.now(); });"
               "await window.__NUPI_IPC__.invoke('early_take', { event: 'nupi://opened' }); return true;")
        to_exit, to_event, peer = [], [], []
        for i in range(n):
            link = f"nupi://bench/{i}"
            t0 = time.time()
            subprocess.run([program, link], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            to_exit.append((time.time() - t0) * 1000)
            c.wait_until("main", f"return window.__arr[{link!r}] !== undefined", 30)
            to_event.append(c.eval("main", f"return window.__arr[{link!r}]") - t0 * 1000)
        for i in range(n):
            t0 = time.time()
            subprocess.run(["gdbus", "call", "--session", "--dest", "io.nupi.desktop.SingleInstance",
                            "--object-path", "/io/nupi/desktop/SingleInstance",
                            "--method", "org.SingleInstance.DBus.ExecuteCallback",
                            f"['{program}', 'nupi://peer/{i}']", os.getcwd()],
                           stdout=subprocess.DEVNULL, check=True)
            peer.append((time.time() - t0) * 1000)
        for name, xs in (("second start, exec to exit", to_exit),
                         ("second start, exec to nupi://opened", to_event),
                         ("gdbus call ExecuteCallback", peer)):
            print(f"{name}: p50 {pct(xs, 50):.1f} ms, p95 {pct(xs, 95):.1f} ms over {len(xs)}")
    finally:
        first.terminate()
        first.wait(10)


if __name__ == "__main__":
    main()
