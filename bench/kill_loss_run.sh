#!/usr/bin/env bash
# How much of a recording a kill -9 loses: the end-to-end kill test run for
# many rounds at seeded random moments 3-30 s into a recording, the loss of
# each being the last status's elapsedSec less what opusdec decodes.
#   bench/kill_loss_run.sh [ROUNDS] [BUILD_DIR]   (default 50, build/test)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-50}"
build="${2:-$here/build/test}"
bin="$build/tests/e2e/nupi_ending_test"
[ -x "$bin" ] || { echo "nupi_ending_test not built in $build" >&2; exit 1; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
NUPI_KILL_ROUNDS="$rounds" "$here/tests/harness/with-desktop" "$here/tests/harness/with-pulse" \
  "$bin" --gtest_filter='*Killed*' >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
grep -m1 'kill seed' "$log"
awk '/^killed .* s in: / { loss = $5 - $9; n++; sum += loss; if (loss > max) max = loss }
     END { if (n) printf "%d kills: loss mean %.2f s, max %.2f s\n", n, sum / n, max }' "$log"
