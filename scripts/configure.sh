#!/usr/bin/env bash
# Configures a build folder with Ninja, once: a folder already configured with the
# same options is left alone (ninja re-runs CMake by itself when a CMakeLists.txt
# changes), so a build that has nothing to do costs well under a second.
# A folder made by another generator is cleared first. Usage: configure.sh DIR OPTIONS...
set -euo pipefail
dir=$1; shift
# A compiler cache, where the machine has one, makes a second build folder cheap.
if command -v ccache >/dev/null; then
  set -- "$@" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
stamp=$dir/.tessaro-configure-options
wanted=$(printf '%s\n' "$@")
if [ -f "$dir/CMakeCache.txt" ]; then
  if ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    echo "configure: $dir was made by another generator; starting it over with Ninja"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  elif [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    exit 0
  fi
fi
rm -f "$stamp"
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
printf '%s\n' "$wanted" >"$stamp"
