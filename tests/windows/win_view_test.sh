#!/usr/bin/env bash
# Runs a Windows program that shows windows under Wine on a virtual X display of
# its own: Xvfb picks a free display number, and the Wine prefix given by
# TESSARO_WINEPREFIX draws through X11 with Wine's fonts. Usage: win_view_test.sh EXE [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-winview.XXXXXX")
xvfb_pid=
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# The display serves no simulated units: the library preloaded into Wine stays out of it.
env -u LD_PRELOAD Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || { echo "win_view_test: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
display=$(head -n1 "$tmp/display")
export DISPLAY=:$display TESSARO_WINE_X11=1
# The prefix's server must start on this display: stopped before and after.
export TESSARO_WINE_FRESH=1
"$here/../../scripts/windows/wine-run.sh" "$@"
