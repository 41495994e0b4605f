#!/usr/bin/env python3
"""Copy and borrow through the running clipboard helper against xclip -i of
the same text: from the request to the first successful `xclip -o` holding
it; and the restore of an 8 MiB clipboard after a borrow, from "finish" to
the first `xclip -o` that reads the original back. Run under tests/harness/with-desktop, not as root:

    tests/harness/with-desktop bench/clipboard_lend.py build/test/src/bin/nupi-clipboard/nupi-clipboard

Under a Wayland compositor with XDG_CURRENT_DESKTOP=KDE (with-sway or
with-kwin, helper as the compositor's user) the helper speaks data-control,
and wl-copy / wl-paste take xclip's places.
"""
import json, os, subprocess, sys, time

helper = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5


WAYLAND = bool(os.environ.get("WAYLAND_DISPLAY")) and "KDE" in os.environ.get("XDG_CURRENT_DESKTOP", "")
PUT = ["wl-copy"] if WAYLAND else ["xclip", "-i", "-selection", "clipboard"]
GET = ["wl-paste", "-n"] if WAYLAND else ["xclip", "-o", "-selection", "clipboard"]
TYPE = "--type" if WAYLAND else "-t"
BASE = "wl-copy" if WAYLAND else "xclip -i"


def read_back(want, extra=()):
    while True:
        r = subprocess.run(GET + list(extra), capture_output=True)
        if r.returncode == 0 and r.stdout == want:
            return


def ms(t):
    return (time.monotonic() - t) * 1000


h = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def request(op, text):
    line = json.dumps({"expires": int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000) + 1800, "op": op,
                       "text": text}, sort_keys=True)
    h.stdin.write(line.encode() + b"\n")
    h.stdin.flush()
    while True:
        ev = json.loads(h.stdout.readline())
        if ev["event"] in ("ready", "failed"):
            assert ev["event"] == "ready", ev
            return


for size in (1024, 1 << 20):
    for way in (BASE, "copy", "borrow"):
        times = []
        for n in range(runs):
            text = (("%d" % n) + "x" * size)[:size]
            t = time.monotonic()
            if way == BASE:
                subprocess.run(PUT, input=text.encode(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            else:
                request(way, text)
            read_back(text.encode())
            times.append(ms(t))
            if way == "borrow":
                request("confirmed", None)
        times.sort()
        print("%-8s %7d bytes: median %.1f ms" % (way, size, times[len(times) // 2]))

# Restore: xclip offers 8 MiB under one type; the borrow takes it in, the
# finish gives it back.
big = os.urandom(8 << 20)
restore = []
for n in range(runs):
    subprocess.run(PUT + [TYPE, "application/x-bench"], input=big, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    request("borrow", "dictated %d" % n)
    read_back(("dictated %d" % n).encode())
    t = time.monotonic()
    request("finish", None)
    read_back(big, ["-t", "application/x-bench"])
    restore.append(ms(t))
restore.sort()
print("restore  %7d bytes: median %.1f ms" % (len(big), restore[len(restore) // 2]))
# The helper keeps serving what it restored until another client copies.
h.stdin.close()
subprocess.run(PUT, input=b"end", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
h.wait(timeout=5)
