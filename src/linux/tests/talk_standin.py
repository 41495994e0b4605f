#!/usr/bin/env python3
# A scripted stand-in for the voice helper: speaks its frames on standard
# input and output, and misbehaves the way TALK_STANDIN asks.
import json
import os
import sys
import time

out = sys.stdout.buffer
mode = os.environ.get("TALK_STANDIN", "echo")


def frame(kind, data=None, **extra):
    f = {"data": data, "kind": kind}
    f.update(extra)
    out.write(json.dumps(f, separators=(",", ":")).encode() + b"\n")
    out.flush()


def raw(b):
    out.write(b)
    out.flush()


def frames():
    for line in sys.stdin.buffer:
        yield json.loads(line)


if mode == "silent":
    sys.stdin.buffer.read()
    sys.exit(0)
if mode == "die":
    sys.exit(3)
if mode == "quiet-exit":
    sys.exit(0)
if mode == "bad-offer":
    frame("offer", 5)
    sys.stdin.buffer.read()
    sys.exit(0)
if mode == "big-offer":
    frame("offer", "v" * 100_001)
    sys.stdin.buffer.read()
    sys.exit(0)

frame("offer", "v=0 stand-in")
if mode == "finish":
    frame("finished")
    sys.exit(0)
if mode == "unknown":
    frame("bogus")
elif mode == "no-kind":
    raw(b'{"data":1}\n')
elif mode == "bad-json":
    raw(b"{not json\n")
elif mode == "empty-line":
    raw(b"\n")
elif mode == "long":
    raw(b"x" * 1_048_576 + b"\n")
elif mode == "cut":
    raw(b'{"kind":"open"')
    sys.exit(0)
elif mode == "error":
    frame("error", "voice connection dropped")
    frame("finished")
    sys.exit(0)
elif mode == "error-odd":
    frame("error", 7)
elif mode == "exit-after-offer":
    sys.exit(4)
elif mode == "flood":
    while True:
        frame("level", {"level": 0.5, "output": True})
        time.sleep(0.002)
elif mode == "no-reply":
    sys.stdin.buffer.read()
    sys.exit(0)
else:
    # Ignored by the transport: a second offer and an answer nobody asked for.
    frame("offer", "v=0 second")
    frame("answer", "stray")
    raw(b'{"kind":"open"}\n')
    for f in frames():
        if f["kind"] == "send":
            frame("message", "echo:" + f["data"], extra=1)
        elif f["kind"] == "answer":
            sdp = f["data"]
            if sdp == "slow":
                time.sleep(0.5)
            if sdp == "refuse":
                frame("answer", "Failed to parse buffer")
            elif sdp == "odd":
                frame("answer", 3)
            else:
                frame("answer", None)
    frame("finished")
sys.stdin.buffer.read()
