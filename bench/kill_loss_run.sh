#!/usr/bin/env bash
# How much of a recording a kill -9 loses: the end-to-end kill test run for
# many rounds at seeded random moments into a recording, on an idle machine
# and on one busy with a low-priority loop per core; the loss of each kill is
# the last status's elapsedSec less what opusdec decodes. Beside it, the same
# kills as pages closed only at 255 packets (5.1 s, the earlier rule) would
# have left them: the decoded length down to a multiple of 5.1 s.
#   bench/kill_loss_run.sh [ROUNDS] [BUILD_DIR]   (default 50 per load, build/test)
# NUPI_SOUND_SERVER picks the server (pulseaudio, pipewire), NUPI_KILL_SEED
# repeats a run, NUPI_KILL_LATEST (default 30) the latest kill in seconds.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-50}"
build="${2:-$here/build/test}"
bin="$build/tests/e2e/nupi_ending_test"
[ -x "$bin" ] || { echo "nupi_ending_test not built in $build" >&2; exit 1; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for load in idle busy; do
  NUPI_KILL_ROUNDS="$rounds" NUPI_KILL_LOAD="$load" "$here/tests/harness/with-desktop" "$here/tests/harness/with-pulse" \
    "$bin" --gtest_filter='*Killed*' >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
  echo "${NUPI_SOUND_SERVER:-pulseaudio}, $load: $(grep -m1 'kill seed' "$log")"
  awk '/^killed .* s in: / {
         loss = $5 - $9; old = $5 - int($9 / 5.1 + 1e-6) * 5.1
         n++; sum += loss; if (loss > max) max = loss; osum += old; if (old > omax) omax = old }
       END { if (n) printf "  %d kills: loss mean %.2f s, max %.2f s; with 5.1 s pages mean %.2f s, max %.2f s\n",
                           n, sum / n, max, osum / n, omax }' "$log"
done
