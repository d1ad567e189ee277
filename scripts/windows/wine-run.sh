#!/usr/bin/env bash
# Runs one Windows program under Wine, in the prefix of the build it belongs to
# (TESSARO_WINEPREFIX, else wine-prefix beside the current folder's build), made
# on first use. With TESSARO_WINE_FRESH set, the prefix's Wine server is stopped
# before and after, so that its device services start with this process's
# environment (the simulated units of a device test are read when Wine's HID bus
# starts) and leave nothing running, and TESSARO_WINE_TRACE (what those services
# served) begins anew.
set -euo pipefail
wine=${TESSARO_WINE:-/usr/lib/wine/wine64}
if [ -z "${TESSARO_WINEPREFIX:-}" ]; then
  d=$PWD
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ -f "$d/CMakeCache.txt" ] || { echo "wine-run: no build folder above $PWD; set TESSARO_WINEPREFIX" >&2; exit 2; }
  TESSARO_WINEPREFIX=$d/wine-prefix
fi
export WINEPREFIX=$TESSARO_WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=wineserver

# A new prefix is some 700 MB, nearly all of it copies of Wine's own DLLs in
# system32, which Wine loads from its installation whatever the prefix holds. The
# build's prefixes are copies of one base made once, in which those copies are
# symbolic links to the installation's files: some 85 MB each. The base is made
# anew when Wine's version changes.
base=$(dirname "$WINEPREFIX")/wine-prefix-base
builtins=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
version=$(env -u LD_PRELOAD "$wine" --version 2>/dev/null || echo unknown)
make_base() {
  rm -rf "$base"
  env -u LD_PRELOAD WINEPREFIX="$base" "$wine" wineboot -i >/dev/null 2>&1
  # Wine's HID bus offers the system's hidraw nodes only when it does not take SDL's view of them.
  env -u LD_PRELOAD WINEPREFIX="$base" "$wine" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
    /v 'Enable SDL' /t REG_DWORD /d 0 /f >/dev/null 2>&1
  # No display here: Wine's null driver still gives windows, message-only ones included.
  env -u LD_PRELOAD WINEPREFIX="$base" "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  env -u LD_PRELOAD WINEPREFIX="$base" "$server" -w
  # A new prefix has no fonts: without Wine's own, Tahoma falls back and caption
  # buttons draw as letters.
  [ ! -d /usr/share/wine/fonts ] || cp -n /usr/share/wine/fonts/* "$base/drive_c/windows/Fonts/" 2>/dev/null || true
  local f
  if [ -d "$builtins" ]; then
    for f in "$base"/drive_c/windows/system32/*; do
      [ -f "$f" ] && [ ! -L "$f" ] && [ -f "$builtins/${f##*/}" ] && cmp -s "$f" "$builtins/${f##*/}" &&
        ln -sf "$builtins/${f##*/}" "$f"
    done
  fi
  echo "$version" >"$base/.tessaro-ready"
}
clone_base() {
  rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
  # Not the base's server name: each prefix has a Wine server of its own.
  (cd "$base" && find . -mindepth 1 -maxdepth 1 ! -name wineserver ! -name '.tessaro-*' -exec cp -a {} "$WINEPREFIX/" \;)
  echo "$version" >"$WINEPREFIX/.tessaro-ready"
}
ready() { [ "$(cat "$1/.tessaro-ready" 2>/dev/null)" = "$version" ]; }

# One process makes the prefix; the others wait for it.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if ! ready "$WINEPREFIX"; then
  exec 7>"$base.lock"
  flock 7
  ready "$base" || make_base
  clone_base
  flock -u 7
  exec 7>&-
fi
# Programs that show windows (TESSARO_WINE_X11) draw through X11 on the caller's
# DISPLAY instead of the null driver, in one virtual desktop window, drawn by Wine
# as Windows draws them: no window manager is needed, nor waited for when a window goes.
if [ -n "${TESSARO_WINE_X11:-}" ] && [ ! -f "$WINEPREFIX/.tessaro-x11-desktop" ]; then
  env -u LD_PRELOAD "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f >/dev/null 2>&1
  env -u LD_PRELOAD "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  env -u LD_PRELOAD "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
  env -u LD_PRELOAD "$server" -w
  touch "$WINEPREFIX/.tessaro-x11-desktop"
fi
if [ -n "${TESSARO_WINE_FRESH:-}" ]; then
  env -u LD_PRELOAD "$server" -k 2>/dev/null || true
  env -u LD_PRELOAD "$server" -w 2>/dev/null || true
  # The new server's device services start a new trace.
  [ -z "${TESSARO_WINE_TRACE:-}" ] || rm -f "$TESSARO_WINE_TRACE"
fi
flock -u 9
exec 9>&-
[ -n "${TESSARO_WINE_FRESH:-}" ] || exec "$wine" "$@"
rc=0
"$wine" "$@" || rc=$?
env -u LD_PRELOAD "$server" -k 2>/dev/null || true
env -u LD_PRELOAD "$server" -w 2>/dev/null || true
exit $rc
