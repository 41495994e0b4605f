#!/usr/bin/env bash
# Meeting sound lost per fault (default-sink switch, chosen output, a
# microphone unplugged and plugged back, the server killed and restarted),
# each on a fresh PulseAudio from tests/harness/with-pulse, side by side
# with parecord of the meeting output's monitor piped into opusenc; then
# the cost of single looks at a real recording.
#   bench/watchdog_faults_run.sh [BUILD_DIR]   (default build/test)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/test}"
bin="$(find "$build" -name watchdog_faults_bench -type f | head -n1)"
[ -x "$bin" ] || { echo "watchdog_faults_bench not built in $build" >&2; exit 1; }

if [ -z "${NUPI_PULSE_PID:-}" ]; then
  for fault in sink choose unplug restart ticks; do
    NUPI_SOUND_SERVER=pulseaudio NUPI_BENCH_FAULT=$fault "$here/tests/harness/with-pulse" "$0" "$build"
  done
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin" "$NUPI_BENCH_FAULT" "$work" 2>"$work/log"
grep -E 'rebuil|moved|would not' "$work/log" | sed 's/^/  /' || true
