#!/usr/bin/env bash
# talk_run.sh BUILD [conversations] [seconds]: the voice helper's start to
# offer and its CPU against gst-launch-1.0 (bench/talk_bench.py), on loopback
# only and a private sound server. Needs root (a private network namespace).
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-build/test}" && pwd)
h="$here/tests/harness"
TALK_RELAY_BENCH="$build/bench/talk_relay_bench" "$h/with-loopback-net" "$h/with-pulse" python3 "$here/bench/talk_bench.py" \
  "$build/src/bin/nupi-talk/nupi-talk" "$here" "${2:-20}" "${3:-60}"
