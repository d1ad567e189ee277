#!/usr/bin/env bash
# Builds tessaro-update and starts its window. With no TESSARO device attached (or
# with --demo) the window runs against simulated devices, so the whole job can be
# seen without hardware.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tessaro-update tessaro-update-cli

demo=0
[ "${1:-}" = "--demo" ] && demo=1
if [ "$demo" = 0 ]; then
  # Exit code 3: no matching device.
  set +e; ./build/src/cli/tessaro-update-cli list >/dev/null 2>&1; rc=$?; set -e
  [ "$rc" = 3 ] && demo=1
fi
if [ "$demo" = 1 ]; then
  echo "run: no TESSARO device in use, starting in demo mode with simulated devices"
  export TESSARO_DEMO=1
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting under a virtual X server (xvfb-run)"
  exec xvfb-run -a ./build/src/app/tessaro-update
fi
exec ./build/src/app/tessaro-update
