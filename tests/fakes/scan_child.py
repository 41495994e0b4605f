#!/usr/bin/env python3
"""A stand-in for the speech-scan child, for what the real one cannot show
on demand. Called as `scan_child.py --nupi-scan PIECE`; FAKE_SCAN_MODE says
what it does, FAKE_SCAN_ANSWER is the JSON line it prints where it prints one.

  answer      print the answer line
  log-after   the answer line, then a log line
  two-broken  the answer line, then a broken one
  none        print nothing that begins with "{"
  hang        never answer
  scratch     fill its own scratch folder with files, then answer
  slow        wait FAKE_SCAN_SLEEP seconds, then answer
"""
import os
import sys
import time

mode = os.environ.get("FAKE_SCAN_MODE", "answer")
answer = os.environ.get(
    "FAKE_SCAN_ANSWER", '{"durationSec":8.0,"left":[0],"right":[0],"why":null}')
out = sys.stdout

if mode == "hang":
    time.sleep(3600)
elif mode == "slow":
    time.sleep(float(os.environ.get("FAKE_SCAN_SLEEP", "3")))
    out.write(answer + "\n")
elif mode == "scratch":
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "nupi-scan-%d" % os.getpid())
    os.makedirs(os.path.join(folder, "inner"))
    for name in ("a.bin", "inner/b.bin"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x" * 100)
    out.write(answer + "\n")
elif mode == "log-after":
    out.write(answer + "\r\nscan done in 0.1 s\n")
elif mode == "two-broken":
    out.write(answer + "\n{\"durationSec\":3.0,\"left\":[\n")
elif mode == "none":
    out.write("nothing to say\n")
else:
    out.write(answer + "\n")
out.flush()
