#!/usr/bin/env bash
# Package build time and installed size. Times CPack making both packages
# from the (already built) release tree, RUNS times into a scratch folder,
# and sets what the packages install beside what they carry from the tree:
# the release binaries as built, the same binaries stripped (as CPack
# strips them), and the data files under packaging/.
#   bench/packages_run.sh [RUNS] [RELEASE_DIR]   (default 3, build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-3}"
release="${2:-$here/build/release}"
[ -f "$release/CPackConfig.cmake" ] || { echo "$release has no CPack configuration: build the release tree" >&2; exit 1; }
out="$(mktemp -d /tmp/nupi-packages-bench-XXXXXX)"
trap 'rm -rf "$out"' EXIT

times=()
for i in $(seq "$runs"); do
  rm -rf "$out/p"
  s=$(date +%s.%N)
  cpack --config "$release/CPackConfig.cmake" -B "$out/p" >/dev/null 2>&1
  e=$(date +%s.%N)
  times+=("$(echo "$e - $s" | bc)")
done
printf 'cpack DEB+RPM (s): %s\n' "${times[*]}"
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "  median %.1f s, min %.1f s\n", a[int((NR+1)/2)], a[1]}'

deb=$(ls "$out"/p/*.deb) rpm=$(ls "$out"/p/*.rpm)
installed=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ {s += $3} END {print s}')
bins="src/nupi src/bin/nupi-input/nupi-input src/bin/nupi-clipboard/nupi-clipboard src/bin/nupi-talk/nupi-talk src/bin/nupi-dnf-update/nupi-dnf-update"
built=0 stripped=0
for b in $bins; do
  built=$((built + $(stat -c %s "$release/$b")))
  strip -o "$out/s" "$release/$b"
  stripped=$((stripped + $(stat -c %s "$out/s")))
done
data=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ && $6 !~ /^\.\/usr\/(bin|libexec)\// {s += $3} END {print s}')
printf 'installed files (bytes): %d   (.deb Installed-Size %s KiB; rpm SIZE %s; .deb %d, .rpm %d bytes)\n' \
  "$installed" "$(dpkg-deb -f "$deb" Installed-Size)" "$(rpm -qp --qf '%{SIZE}' "$rpm")" "$(stat -c %s "$deb")" "$(stat -c %s "$rpm")"
printf 'release binaries as built %d, stripped %d; data %d\n' "$built" "$stripped" "$data"
awk -v i="$installed" -v b="$built" -v s="$stripped" -v d="$data" 'BEGIN {
  printf "installed / (built binaries + data) = %.3f; installed / (stripped binaries + data) = %.3f\n", i / (b + d), i / (s + d) }'
