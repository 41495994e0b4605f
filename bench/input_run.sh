#!/usr/bin/env bash
# input_run.sh BUILD [runs] [idle-seconds]: the Linux input benchmarks, each
# under its harness: the X11 paste against xdotool (Xvfb + openbox), and
# the broker's idle cost through the real pkexec and polkitd (needs root).
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-build/test}" && pwd)
h="$here/tests/harness"
"$h/with-desktop" "$build/bench/input_x11_paste_bench" "${2:-50}"
"$h/with-polkit" --broker "$build/src/bin/nupi-input/nupi-input" "$build/bench/input_idle_bench" "${3:-20}"
