#!/usr/bin/env bash
# CPU, memory and first-audio lead of a two-half capture into a file, side
# by side in one run with parecord of the same two sources piped into
# opusenc, on both sound servers, on cold and on warm devices.
#   bench/pulse_capture_run.sh [SECONDS] [BUILD_DIR]   (default 600, build/pulse)
# Cold: devices nobody records from (the harness with NUPI_PULSE_COLD=1, so
# PulseAudio's null sinks keep their own latency). Warm: a listener records
# both devices at 20 ms from before the start. On PulseAudio the output
# hold's own cost is measured alone as well. A tone plays into the meeting
# output; the fake microphone carries the harness's noise.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-600}"
build="${2:-$here/build/pulse}"
bin="$build/bench/pulse_capture_bench"
[ -x "$bin" ] || bin="$(find "$build" -name pulse_capture_bench -type f | head -n1)"
[ -x "$bin" ] || { echo "pulse_capture_bench not built in $build" >&2; exit 1; }

if [ -z "${NUPI_PULSE_PID:-}" ]; then
  for server in pulseaudio pipewire; do
    for mode in cold warm; do
      echo "== $server, $mode devices, ${secs}s"
      cold=""; [ "$mode" = cold ] && cold=1
      NUPI_SOUND_SERVER=$server NUPI_PULSE_COLD=$cold NUPI_BENCH_MODE=$mode \
        "$here/tests/harness/with-pulse" "$0" "$secs" "$build"
    done
  done
  exit 0
fi

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_of() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# Context switches (voluntary and not) of every thread of a process so far.
switches_of() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'
}
# One line per thread: name, CPU ticks, context switches.
threads_of() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "$(tr ' ' _ < "$t/comm" 2>/dev/null)" \
      "$(sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{print $12 + $13}')" \
      "$(awk '/ctxt_switches/ {n += $2} END {print n + 0}' "$t/status" 2>/dev/null)"
  done
}
# Seconds from starting parec, at the capture's 20 ms fragments, to its first
# 20 ms of audio.
lead_of() {
  /usr/bin/python3 - "$1" <<'PY'
import subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20",
                      "--device=" + sys.argv[1]],
                     stdout=subprocess.PIPE, bufsize=0)
got = 0
while got < 1920:
    got += len(p.stdout.read(1920 - got))
print(f"{time.monotonic() - t0:.3f}")
p.kill()
PY
}

if [ "${NUPI_BENCH_MODE:-cold}" = warm ]; then
  for dev in fake_mic meeting.monitor; do
    parec --device=$dev --latency-msec=20 --raw >/dev/null &
    pids+=($!)
  done
  sleep 2
fi
# The pipeline's lead, on devices as cold or warm as ours will find them;
# then long enough idle for PulseAudio's null sinks and PipeWire's idle
# suspension to be back where they were.
echo "parecord lead: mic $(lead_of fake_mic)s sys $(lead_of meeting.monitor)s"
[ "${NUPI_BENCH_MODE:-cold}" = cold ] && sleep 6

sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 1 - synth $((secs + 30)) sine 440 gain -12 |
  pacat --raw --format=float32le --rate=48000 --channels=1 --latency-msec=200 --device=meeting &
pids+=($!)
[ "${NUPI_BENCH_MODE:-cold}" = cold ] && sleep 0.1 || sleep 0.5

"$bin" "$work/nupi.ogg" "$secs" > "$work/nupi.txt" &
ours=$!
pids+=($ours)
pipeline() {
  parecord --device=fake_mic --raw --format=s16le --rate=48000 --channels=1 |
    opusenc --quiet --raw --raw-rate 48000 --raw-chan 1 --bitrate 24 - "$work/mic.opus" &
  pids+=($!)
  parecord --device=meeting.monitor --raw --format=s16le --rate=48000 --channels=1 |
    opusenc --quiet --raw --raw-rate 48000 --raw-chan 1 --bitrate 24 - "$work/sys.opus" &
  pids+=($!)
}
pipeline
sleep 0.3
ref=($(pgrep -x parecord -P $$) $(pgrep -x opusenc -P $$))
servers=($NUPI_PULSE_PID ${NUPI_PIPEWIRE_PID:-})

echo "sec  nupi_rss_kb  pipeline_rss_kb"
elapsed=0
server_cpu0=0; for p in "${servers[@]}"; do server_cpu0=$((server_cpu0 + $(cpu_of "$p"))); done
our_sw0=$(switches_of "$ours"); ref_sw0=0; for p in "${ref[@]}"; do ref_sw0=$((ref_sw0 + $(switches_of "$p"))); done
threads_of "$ours" > "$work/threads0"
while kill -0 "$ours" 2>/dev/null; do
  total=0; for p in "${ref[@]}"; do total=$((total + $(rss_of "$p"))); done
  printf "%4d %12s %16s\n" "$elapsed" "$(rss_of "$ours")" "$total"
  our_cpu=$(cpu_of "$ours")
  ref_cpu=0; for p in "${ref[@]}"; do ref_cpu=$((ref_cpu + $(cpu_of "$p"))); done
  server_cpu=0; for p in "${servers[@]}"; do server_cpu=$((server_cpu + $(cpu_of "$p"))); done
  our_sw=$(switches_of "$ours"); ref_sw=0; for p in "${ref[@]}"; do ref_sw=$((ref_sw + $(switches_of "$p"))); done
  threads_of "$ours" > "$work/threads1"
  sleep 10; elapsed=$((elapsed + 10))
done
wait "$ours" || true
for p in "${ref[@]}"; do kill "$p" 2>/dev/null || true; done
cat "$work/nupi.txt"
awk -v o="$our_cpu" -v r="$ref_cpu" -v v="$((server_cpu - server_cpu0))" -v t="$ticks" -v s="$secs" 'BEGIN {
  printf "cpu seconds: nupi %.2f (%.2f%% of a core), parecord+opusenc %.2f (%.2f%%); sound server %.2f (%.2f%%)\n",
         o / t, 100 * o / t / s, r / t, 100 * r / t / s, v / t, 100 * v / t / s }'
awk -v o="$((our_sw - our_sw0))" -v r="$((ref_sw - ref_sw0))" -v s="$((elapsed > 10 ? elapsed - 10 : 1))" 'BEGIN {
  printf "context switches per second: nupi %.0f, parecord+opusenc %.0f\n", o / s, r / s }'
# Per thread, over the same span (threads of one name summed).
echo "per thread (cpu %, switches/s):"
awk -v t="$ticks" -v s="$((elapsed > 10 ? elapsed - 10 : 1))" 'FNR == NR { c0[$1] += $2; w0[$1] += $3; next }
  { c1[$1] += $2; w1[$1] += $3 }
  END { for (n in c1) printf "  %-18s %6.2f%% %6.0f\n", n, 100 * (c1[n] - c0[n]) / t / s, (w1[n] - w0[n]) / s }' \
  "$work/threads0" "$work/threads1" | sort

if [ "$NUPI_SOUND_SERVER" = pulseaudio ] && [ "${NUPI_BENCH_MODE:-cold}" = cold ]; then
  # The output hold alone, and what it makes the server do.
  s0=$(cpu_of "$NUPI_PULSE_PID")
  "$bin" --hold-only "$secs" &
  hold=$!
  sleep $((secs - 1))
  hold_cpu=$(cpu_of "$hold")
  s1=$(cpu_of "$NUPI_PULSE_PID")
  wait "$hold" || true
  awk -v h="$hold_cpu" -v v="$((s1 - s0))" -v t="$ticks" -v s="$secs" 'BEGIN {
    printf "output hold alone: %.2f cpu seconds (%.2f%%); server meanwhile %.2f (%.2f%%)\n",
           h / t, 100 * h / t / s, v / t, 100 * v / t / s }'
fi
