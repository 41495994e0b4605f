#!/usr/bin/env python3
"""The voice helper's figures, run by bench/talk_run.sh inside a loopback-only
network namespace and a private sound server:

  talk_bench.py HELPER SOURCE_DIR [conversations] [seconds]

- start to offer: from starting the helper to its "offer" frame, p50 and
  max over the given number of helpers (default 20);
- CPU of a conversation with the voice fake's webrtcbin peer over the given
  seconds (default 60), against gst-launch-1.0 running the helper's two
  media branches without webrtcbin over the same seconds, side by side so
  that both see the same machine: the microphone branch (48 kHz mono ->
  echo cancel -> level -> Opus -> RTP) into a fakesink, and the receiving
  branch (RTP -> queue -> Opus -> 48 kHz mono -> echo probe -> level ->
  speaker) fed the peer's own 440 Hz tone, encoded beforehand as the peer
  encodes it and paced as packets arrive, so the echo canceller has the
  same far end to work on. The feed's thread (file, demuxer, pacing) stands
  in for webrtcbin's receiving side and is shown apart. Also shown: the
  older one-chain comparison (the microphone's own Opus decoded and played
  in the same thread), whose far end is the microphone's quiet noise.
- then, when TALK_RELAY_BENCH names talk_relay_bench, the main program's
  relay CPU over the same seconds and how long a recording that starts
  takes to end the conversation.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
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


def thread_cpu(pid, name):
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{t}/stat") as f:
            stat = f.read()
        if stat[stat.index("(") + 1:stat.rindex(")")] == name:
            fields = stat.rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
    return total


def cpus(pids):
    return [cpu(p) for p in pids]


fake = subprocess.Popen(
    ["/usr/bin/python3", src + "/tests/fakes/fake_server.py", "--routes", "voice", "--port", "0",
     "--voice-ice", "127.0.0.1"], stdout=subprocess.PIPE)
port = json.loads(fake.stdout.readline())["port"]

# The far end the helper hears: the voice fake's tone, encoded as it does.
tmp = tempfile.mkdtemp(prefix="talk-bench-")
tone = os.path.join(tmp, "tone.ogg")
subprocess.run(["gst-launch-1.0", "-q"] + (
    f"audiotestsrc wave=sine freq=440 volume=0.25 samplesperbuffer=960 num-buffers={int((seconds + 20) * 50)} ! "
    "audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc ! oggmux ! "
    f"filesink location={tone}").split(), check=True)

MIC = ("pulsesrc provide-clock=false ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! "
       "webrtcdsp probe=nupi_echo ! level name=mic_level interval=100000000 ! opusenc audio-type=voice ! "
       "rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111")
PLAY = ("rtpopusdepay ! opusdec ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! "
        "webrtcechoprobe name=nupi_echo ! level name=voice_level interval=100000000 ! pulsesink sync=true async=false")
anchors = {
    "two branches": f"{MIC} ! fakesink sync=false filesrc location={tone} ! oggdemux name=feed ! rtpopuspay pt=111 ! "
                    f"identity sync=true ! queue name=voice_in ! {PLAY}",
    "one chain": f"{MIC} ! {PLAY}",
}

p, got = start()
offer = wait_kind(got, "offer")["data"]
answer = urllib.request.urlopen(urllib.request.Request(
    f"http://127.0.0.1:{port}/v1/realtime", data=offer.encode(), method="POST")).read().decode()
p.stdin.write(json.dumps({"data": answer, "kind": "answer"}).encode() + b"\n")
p.stdin.flush()
wait_kind(got, "open")
gs = [subprocess.Popen(["gst-launch-1.0", "-q"] + d.split(), stdout=subprocess.DEVNULL) for d in anchors.values()]
time.sleep(1.5)
pids = [p.pid] + [g.pid for g in gs]
marks = [cpus(pids)]
feed = [thread_cpu(gs[0].pid, "feed:sink")]
for _ in range(6):
    time.sleep(seconds / 6)
    marks.append(cpus(pids))
    feed.append(thread_cpu(gs[0].pid, "feed:sink"))
for g in gs:
    g.terminate()
    g.wait()
end(p)
shutil.rmtree(tmp)


def used(i, a=0, b=-1):
    return marks[b][i] - marks[a][i]


helper_cpu = used(0)
print(f"CPU over {seconds:.0f} s, side by side: helper {helper_cpu:.2f} s ({100 * helper_cpu / seconds:.1f} % of a core)")
for i, name in enumerate(anchors, 1):
    parts = [used(0, k, k + 1) / max(used(i, k, k + 1), 1e-9) for k in range(6)]
    print(f"  gst-launch {name}: {used(i):.2f} s; ratio {helper_cpu / max(used(i), 1e-9):.2f} "
          f"(per {seconds / 6:.0f} s: {min(parts):.2f} to {max(parts):.2f})")
    if i == 1:
        media = used(1) - (feed[-1] - feed[0])
        print(f"    of which the feed's thread {feed[-1] - feed[0]:.2f} s; "
              f"ratio to the branches alone {helper_cpu / max(media, 1e-9):.2f}")

relay = os.environ.get("TALK_RELAY_BENCH")
if relay:
    subprocess.run([relay, str(port), str(seconds)], check=False)
fake.terminate()
fake.wait()
