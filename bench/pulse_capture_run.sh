#!/usr/bin/env bash
# CPU and memory of a two-half capture into a file, side by side in one run
# with parecord of the same two sources piped into opusenc.
#   bench/pulse_capture_run.sh [SECONDS] [BUILD_DIR]   (default 600, build/pulse)
# Runs under tests/harness/with-pulse; a tone plays into the meeting output,
# the fake microphone carries the harness's noise.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-600}"
build="${2:-$here/build/pulse}"
bin="$build/bench/pulse_capture_bench"
[ -x "$bin" ] || bin="$(find "$build" -name pulse_capture_bench -type f | head -n1)"
[ -x "$bin" ] || { echo "pulse_capture_bench not built in $build" >&2; exit 1; }

if [ -z "${NUPI_PULSE_PID:-}" ]; then
  exec "$here/tests/harness/with-pulse" "$0" "$secs" "$build"
fi

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 1 - synth $((secs + 30)) sine 440 gain -12 |
  pacat --raw --format=float32le --rate=48000 --channels=1 --device=meeting &
pids+=($!)
sleep 0.5

ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_of() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

"$bin" "$work/nupi.ogg" "$secs" > "$work/nupi.txt" &
ours=$!
pids+=($ours)
# The reference pipelines: parecord at its default buffering, and at the
# same 20 ms fragments the capture halves ask for.
pipeline() {  # latency-args file-prefix
  parecord --device=fake_mic --raw --format=s16le --rate=48000 --channels=1 $1 |
    opusenc --quiet --raw --raw-rate 48000 --raw-chan 1 --bitrate 24 - "$work/$2-mic.opus" &
  pids+=($!)
  parecord --device=meeting.monitor --raw --format=s16le --rate=48000 --channels=1 $1 |
    opusenc --quiet --raw --raw-rate 48000 --raw-chan 1 --bitrate 24 - "$work/$2-sys.opus" &
  pids+=($!)
}
pipeline "" default
sleep 0.3
ref=($(pgrep -x parecord) $(pgrep -x opusenc))
pipeline "--latency-msec=20" short
sleep 0.3
short=()
for p in $(pgrep -x parecord) $(pgrep -x opusenc); do
  case " ${ref[*]} " in *" $p "*) ;; *) short+=("$p") ;; esac
done

echo "sec  nupi_rss_kb  pipeline_rss_kb  pipeline20ms_rss_kb"
elapsed=0
while kill -0 "$ours" 2>/dev/null; do
  total=0; for p in "${ref[@]}"; do total=$((total + $(rss_of "$p"))); done
  total20=0; for p in "${short[@]}"; do total20=$((total20 + $(rss_of "$p"))); done
  printf "%4d %12s %16s %20s\n" "$elapsed" "$(rss_of "$ours")" "$total" "$total20"
  our_cpu=$(cpu_of "$ours")
  ref_cpu=0; for p in "${ref[@]}"; do ref_cpu=$((ref_cpu + $(cpu_of "$p"))); done
  short_cpu=0; for p in "${short[@]}"; do short_cpu=$((short_cpu + $(cpu_of "$p"))); done
  sleep 10; elapsed=$((elapsed + 10))
done
wait "$ours" || true
for p in "${ref[@]}" "${short[@]}"; do kill "$p" 2>/dev/null || true; done
cat "$work/nupi.txt"
awk -v o="$our_cpu" -v r="$ref_cpu" -v q="$short_cpu" -v t="$ticks" -v s="$secs" 'BEGIN {
  printf "cpu seconds: nupi %.2f (%.2f%% of a core)\n", o / t, 100 * o / t / s
  printf "             parecord+opusenc %.2f (%.2f%%), with 20 ms fragments %.2f (%.2f%%)\n",
         r / t, 100 * r / t / s, q / t, 100 * q / t / s }'
