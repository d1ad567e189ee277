#!/usr/bin/env bash
# Makes the README's picture of the Windows window: the window filled with sample
# values (win_view_demo.exe of a Windows build) under Wine on a virtual display,
# saved as BMP and turned into PNG with netpbm. Usage: window-picture.sh [build dir] [out.png]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build-windows}" && pwd)
out=${2:-docs/windows-window.png}
command -v bmptopnm >/dev/null || { echo "window-picture: needs netpbm (apt-get install netpbm)" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-picture.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
TESSARO_WINEPREFIX=$build/wine-prefix-view bash tests/windows/win_view_test.sh \
  "$build/tests/windows/win_view_demo.exe" "Z:${tmp//\//\\}\\window.bmp"
bmptopnm "$tmp/window.bmp" 2>/dev/null | pnmtopng -compression 9 >"$out"
echo "window-picture: $out"
