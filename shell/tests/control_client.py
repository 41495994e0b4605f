"""Client of the test control socket of a program on the shell.

    c = ControlClient.connect(path, timeout=30)
    c.eval("main", "return document.title")
    c.windows()
    c.screenshot("main", "/abs/shot.png")
"""

import json
import socket
import time


class ControlError(Exception):
    pass


class ControlClient:
    def __init__(self, sock):
        self._sock = sock
        self._buf = b""

    @classmethod
    def connect(cls, path, timeout=30.0):
        until = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                return cls(s)
            except OSError:
                s.close()
                if time.monotonic() > until:
                    raise ControlError(f"cannot connect to {path}")
                time.sleep(0.05)

    def close(self):
        self._sock.close()

    def request(self, req, timeout=60.0):
        self._sock.settimeout(timeout)
        self._last_id = getattr(self, "_last_id", 0) + 1
        self._sock.sendall(json.dumps(dict(req, id=self._last_id)).encode() + b"\n")
        while True:
            while b"\n" not in self._buf:
                chunk = self._sock.recv(65536)
                if not chunk:
                    raise ControlError("connection closed")
                self._buf += chunk
            line, self._buf = self._buf.split(b"\n", 1)
            answer = json.loads(line)
            # A late answer to an earlier request that timed out.
            if answer.get("id", self._last_id) == self._last_id:
                break
        if not answer.get("ok"):
            raise ControlError(answer.get("error", "failed"))
        return answer.get("value")

    def eval(self, label, js, timeout=60.0):
        return self.request({"op": "eval", "label": label, "js": js}, timeout)

    def windows(self):
        return self.request({"op": "windows"})

    def screenshot(self, label, path):
        return self.request({"op": "screenshot", "label": label, "path": path})

    def wait_until(self, label, js, timeout=30.0):
        until = time.monotonic() + timeout
        while True:
            try:
                if self.eval(label, js, 10) is True:
                    return
            except ControlError:
                pass
            if time.monotonic() > until:
                raise ControlError(f"condition not met: {js}")
            time.sleep(0.05)
