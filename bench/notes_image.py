#!/usr/bin/python3
"""A 25 MiB clipboard image read for the notes page against xclip reading
the same image:

    tests/harness/with-desktop /usr/bin/python3 bench/notes_image.py build/test/src/nupi [N]

The image is offered by `xclip -i -t image/png`. Each run types Ctrl+V into
the focused main window, then times read_notes_clipboard inside the page
(until its Uint8Array is there) and, apart, `xclip -o -t image/png`.
Prints medians in milliseconds.
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell", "tests"))
from control_client import ControlClient  # noqa: E402

SIZE = 26_214_400

# The bridge fetches a large answer with the page's fetch: wrapping it splits
# the time into the native read and reply, the response's arrival and its body.
READ = """
  const t = performance.now();
  const marks = {};
  const plain = window.fetch;
  window.fetch = async (...a) => {
    marks.fetch = performance.now();
    const r = await plain(...a);
    marks.response = performance.now();
    return r;
  };
  let b;
  try {
    b = await window.__NUPI_IPC__.invoke("read_notes_clipboard", {});
  } finally {
    window.fetch = plain;
  }
  const end = performance.now();
  return { ms: end - t, length: b.length, reply: marks.fetch - t, response: marks.response - marks.fetch,
           body: end - marks.response };
"""


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    program = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    tmp = tempfile.mkdtemp(prefix="nupi-bench-")
    sock = os.path.join(tmp, "control.sock")
    image = os.path.join(tmp, "image.png")
    with open(image, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + bytes((i * 131 + 7) % 256 for i in range(SIZE - 8)))
    nupi = subprocess.Popen([program], env=dict(os.environ, NUPI_TEST_SOCKET=sock),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        c = ControlClient.connect(sock, 60)
        c.wait_until("main", "return document.readyState === 'complete' && !!window.__NUPI_IPC__", 60)
        win = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(nupi.pid)],
                             capture_output=True, text=True, timeout=20).stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", win], timeout=20)
        subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", image],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        ours, xclip, phases = [], [], {"reply": [], "response": [], "body": []}
        for _ in range(n):
            subprocess.run(["xdotool", "key", "ctrl+v"], timeout=10)
            time.sleep(0.2)
            got = c.eval("main", READ)
            assert got["length"] == SIZE + 1, got
            ours.append(got["ms"])
            for k, v in phases.items():
                if got.get(k) is not None:  # an answer given inline has no fetch
                    v.append(got[k])
            t = time.monotonic()
            subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"],
                           stdout=subprocess.DEVNULL, check=True, timeout=20)
            xclip.append((time.monotonic() - t) * 1000)
        a, b = median(ours), median(xclip)
        print(f"read_notes_clipboard {SIZE} bytes: median {a:.1f} ms")
        print(f"xclip -o -t image/png {SIZE} bytes: median {b:.1f} ms")
        print(f"ratio {a / b:.2f}x over {n} runs")
        print("page side, medians: " + ", ".join(f"{k} {median(v):.1f} ms" for k, v in phases.items() if v))
    finally:
        subprocess.run(["xsel", "-b", "-c"], stderr=subprocess.DEVNULL)
        nupi.terminate()
        nupi.wait(10)


if __name__ == "__main__":
    main()
