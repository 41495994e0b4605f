#!/usr/bin/env python3
# The peer chain of the press benchmark: xinput watches raw key events on the
# display named by DISPLAY, and the first key press of each press starts
# parec on the default source; it prints the wall time (ms since the epoch)
# of parec's first bytes, one line per press. A press is a key-down at least
# one second after the previous one.
import subprocess
import sys
import time

xi = subprocess.Popen(["xinput", "test-xi2", "--root"], stdout=subprocess.PIPE, text=True, bufsize=1)
last = 0.0
for line in xi.stdout:
    if "(RawKeyPress)" not in line:
        continue
    now = time.monotonic()
    if now - last < 1.0:
        continue
    last = now
    rec = subprocess.Popen(["parec", "--raw", "--latency-msec=10"], stdout=subprocess.PIPE)
    rec.stdout.read(1)
    print(f"{time.time() * 1000:.1f}", flush=True)
    rec.kill()
    rec.wait()
