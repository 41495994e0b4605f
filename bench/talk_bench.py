#!/usr/bin/env python3
"""The voice helper's figures, run by bench/talk_run.sh inside a loopback-only
network namespace and a private sound server:

  talk_bench.py HELPER SOURCE_DIR [conversations] [seconds]

- start to offer: from starting the helper to its "offer" frame, p50 and
  max over the given number of helpers (default 20);
- the main program's relay CPU (talk_relay_bench, when TALK_RELAY_BENCH
  names it) over the same seconds;
- CPU of a conversation with the voice fake's webrtcbin peer over the given
  seconds (default 60), against gst-launch-1.0 running the same media
  branches without webrtcbin (microphone -> echo cancel -> Opus -> RTP ->
  Opus -> echo probe -> speaker) for as long.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

helper, src = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60
env = dict(os.environ, NUPI_TEST_TALK_ICE="127.0.0.1")
tick = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def frames_of(p, into):
    for line in p.stdout:
        into.append(json.loads(line))


def start():
    p = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    got = []
    threading.Thread(target=frames_of, args=(p, got), daemon=True).start()
    return p, got


def wait_kind(got, kind, limit=30):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        for f in got:
            if f["kind"] == kind:
                return f
        time.sleep(0.002)
    raise SystemExit(f"no {kind} frame")


def end(p):
    p.stdin.close()
    p.wait(15)


times = []
for _ in range(runs):
    t = time.monotonic()
    p, got = start()
    wait_kind(got, "offer")
    times.append(time.monotonic() - t)
    end(p)
print(f"start to offer over {runs}: p50 {statistics.median(times):.3f} s, max {max(times):.3f} s")

fake = subprocess.Popen(
    ["/usr/bin/python3", src + "/tests/fakes/fake_server.py", "--routes", "voice", "--port", "0",
     "--voice-ice", "127.0.0.1"], stdout=subprocess.PIPE)
port = json.loads(fake.stdout.readline())["port"]
p, got = start()
offer = wait_kind(got, "offer")["data"]
answer = urllib.request.urlopen(urllib.request.Request(
    f"http://127.0.0.1:{port}/v1/realtime", data=offer.encode(), method="POST")).read().decode()
p.stdin.write(json.dumps({"data": answer, "kind": "answer"}).encode() + b"\n")
p.stdin.flush()
wait_kind(got, "open")
time.sleep(1)
c0 = cpu(p.pid)
time.sleep(seconds)
helper_cpu = cpu(p.pid) - c0
end(p)
relay = os.environ.get("TALK_RELAY_BENCH")
if relay:
    subprocess.run([relay, str(port), str(seconds)], check=False)
fake.terminate()
fake.wait()

branches = (
    "pulsesrc provide-clock=false ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! "
    "webrtcdsp probe=nupi_echo ! level name=mic_level interval=100000000 ! opusenc audio-type=voice ! "
    "rtpopuspay pt=111 ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
    "audio/x-raw,rate=48000,channels=1 ! webrtcechoprobe name=nupi_echo ! "
    "level name=voice_level interval=100000000 ! pulsesink sync=true async=false"
)
g = subprocess.Popen(["gst-launch-1.0", "-q"] + branches.split(), stdout=subprocess.DEVNULL)
time.sleep(1)
g0 = cpu(g.pid)
time.sleep(seconds)
anchor_cpu = cpu(g.pid) - g0
g.terminate()
g.wait()
print(f"CPU over {seconds:.0f} s: helper {helper_cpu:.2f} s ({100 * helper_cpu / seconds:.1f} % of a core), "
      f"gst-launch anchor {anchor_cpu:.2f} s; ratio {helper_cpu / max(anchor_cpu, 1e-9):.2f}")
