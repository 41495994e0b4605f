#!/usr/bin/env bash
# focus_run.sh BUILD [runs]: the foreground and notice benchmarks, each under
# its harness: X11 (Xvfb + openbox), KWin, GNOME Shell, and mako on KWin.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-build/test}" && pwd)
runs=${2:-200}
bench="$build/bench/focus_bench"
h="$here/tests/harness"
"$h/with-desktop" "$bench" x11 "$runs"
"$h/with-kwin" "$bench" kwin "$runs"
"$h/with-kwin" sh -c 'mako >/dev/null 2>&1 & m=$!; for i in $(seq 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.Notifications 2>/dev/null | grep -q true && break; sleep 0.1; done
  "$0" notice "$1"; s=$?; kill $m; wait $m; exit $s' "$bench" "$runs"
"$h/with-gnome-shell" sh -c 'cp -r "$2/packaging/focus/nupi-focus-legacy@nupi.io" "$NUPI_GNOME_EXTENSIONS/" &&
  gsettings set org.gnome.shell enabled-extensions "[\"nupi-test-no-overview@nupi.io\", \"nupi-focus-legacy@nupi.io\"]" &&
  "$NUPI_GNOME_CTL" restart && "$0" gnome "$1"' "$bench" "$runs" "$here"
