#!/usr/bin/env bash
# Builds tessaro-update (the window, the command line and the image tool) and starts
# the window. With no TESSARO device attached (or with --demo) the window runs
# against simulated devices, so the whole job can be seen without hardware.
# Without a display it runs the same job on the command line instead, in demo mode:
# the devices listed with their identification, then an update with its progress;
# it exits with the command line's exit code.
set -euo pipefail
cd "$(dirname "$0")"

# Only what building and running need; ./test.sh installs the test tools.
bash scripts/install-deps.sh run
# Its own build folder: the tests and the install recipe build other configurations
# in theirs, so switching between them rebuilds nothing.
build=build-run
bash scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_BUILD_TESTS=OFF -DTESSARO_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target tessaro-update tessaro-update-cli tessaro-imagetool

cli=./$build/src/cli/tessaro-update-cli

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; the window needs one. Running the command line in demo mode instead:"
  echo "run: $cli --demo list --identify"
  set +e
  "$cli" --demo list --identify
  rc=$?
  if [ "$rc" = 0 ]; then
    echo "run: $cli --demo update --serial TESSARO-DEMO-0001"
    "$cli" --demo update --serial TESSARO-DEMO-0001
    rc=$?
  fi
  set -e
  echo "run: command line finished with exit code $rc"
  exit "$rc"
fi

demo=0
[ "${1:-}" = "--demo" ] && demo=1
if [ "$demo" = 0 ]; then
  # Exit code 3: no matching device. Its messages stay visible (for example that a
  # device is there but may not be opened, and which udev rule grants access).
  set +e; "$cli" list >/dev/null; rc=$?; set -e
  [ "$rc" = 3 ] && demo=1
fi
if [ "$demo" = 1 ]; then
  echo "run: no TESSARO device in use, starting in demo mode with simulated devices"
  export TESSARO_DEMO=1
fi
exec "./$build/src/app/tessaro-update"
