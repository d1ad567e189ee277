#!/usr/bin/env bash
# The Windows stage: installs the cross compiler and Wine, builds the Windows
# dependencies from Debian's own source packages into a cache outside the tree
# (keyed by their versions), cross-builds the toolkit-free core with its tests, and
# runs them under Wine through CTest. Usage: scripts/windows/test.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build-windows}
host_build=$build-host
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tessaro-update/windows
triple=x86_64-w64-mingw32
wine=/usr/lib/wine/wine64

packages=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 dpkg-dev tcl googletest libcli11-dev nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" ||
    { $sudo apt-get update && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

# Source packages come from the Debian mirror the machine already uses, through an
# apt configuration of the cache's own: the system's lists are left alone.
apt_dir=$cache/apt
apt_source() { # package: unpacks its source in the current folder
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  if [ ! -f "$apt_dir/sources.list" ]; then
    local line
    line=$( { cat /etc/apt/sources.list 2>/dev/null || true; } | awk '$1=="deb" && /debian/ {sub(/^deb/,"deb-src"); print; exit}')
    if [ -z "$line" ]; then
      line=$(awk 'BEGIN{RS=""} /Types:[^\n]*deb/ && /URIs:[^\n]*debian/ && !/debian-security/ {
               for (i = 1; i <= NF; i++) { if ($i=="URIs:") u=$(i+1); if ($i=="Suites:") s=$(i+1); if ($i=="Components:") c=$(i+1) }
               print "deb-src " u " " s " " c; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
    fi
    [ -n "$line" ] || { echo "windows: no Debian source configured in /etc/apt" >&2; exit 1; }
    echo "$line" >"$apt_dir/sources.list"
  fi
  local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir")
  # The cache belongs to the caller, not to apt's download user.
  [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  [ -n "$(ls "$apt_dir/lists" 2>/dev/null | grep -v partial)" ] || apt-get "${opts[@]}" update -qq
  apt-get "${opts[@]}" source -qq --only-source "$1" >/dev/null
}

deps=$cache/deps
mkdir -p "$deps"

# GoogleTest: the sources Debian ships in /usr/src/googletest.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest=$deps/googletest-$gtest_version
if [ ! -f "$gtest/.done" ]; then
  rm -rf "$gtest" "$gtest.build"
  cmake -S /usr/src/googletest -B "$gtest.build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_INSTALL_PREFIX="$gtest" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$gtest.build" -j"$jobs" >/dev/null
  cmake --install "$gtest.build" >/dev/null
  rm -rf "$gtest.build"
  touch "$gtest/.done"
fi

# SQLite: the package has no amalgamation; its configure makes one (with tclsh).
sqlite_version=$(apt-cache show --no-all-versions libsqlite3-dev 2>/dev/null | awk '/^Version:/ {print $2; exit}')
sqlite=$deps/sqlite-$sqlite_version
if [ ! -f "$sqlite/.done" ]; then
  rm -rf "$sqlite" "$sqlite.src"
  mkdir -p "$sqlite.src" "$sqlite/include" "$sqlite/lib"
  (cd "$sqlite.src" && apt_source sqlite3 && cd sqlite3-*/ && ./configure >/dev/null && make sqlite3.c >/dev/null &&
   $triple-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DEFAULT_FOREIGN_KEYS=1 -c sqlite3.c -o sqlite3.o &&
   $triple-ar rcs "$sqlite/lib/libsqlite3.a" sqlite3.o && cp sqlite3.h sqlite3ext.h "$sqlite/include/")
  rm -rf "$sqlite.src"
  touch "$sqlite/.done"
fi

# The header-only libraries of the command line compile for Windows.
check=$cache/header-check
mkdir -p "$check/include"
# Only these two: the rest of /usr/include is the build machine's C library.
ln -sfn /usr/include/CLI "$check/include/CLI"
ln -sfn /usr/include/nlohmann "$check/include/nlohmann"
printf '%s\n' '#include <CLI/CLI.hpp>' '#include <nlohmann/json.hpp>' \
  'int main(int c, char** v) { CLI::App app; app.parse(c, v); return nlohmann::json{{"ok", true}}.dump().size() == 11 ? 0 : 1; }' \
  >"$check/main.cpp"
$triple-g++-posix -std=c++20 -static -I"$check/include" -o "$check/check.exe" "$check/main.cpp"

# The build machine's side of the device tests, preloaded into Wine: the units
# served on the seam, then the seam, so that its open() comes before the C library's.
bash scripts/configure.sh "$host_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_BUILD_BENCH=OFF
cmake --build "$host_build" -j"$jobs" --target tessaro_wine_host

bash scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DTESSARO_WIN_DEPS="$gtest;$sqlite" \
  -DTESSARO_BUILD_BENCH=OFF \
  -DTESSARO_WINE_PRELOAD="$root/$host_build/tests/windows/libtessaro_wine_host.so:$root/$host_build/src/hiddouble/libtessaro_hidrawseam.so"
cmake --build "$build" -j"$jobs"
# The header check runs under Wine once the build's prefix exists.
(cd "$build" && "$root/scripts/windows/wine-run.sh" "$check/check.exe")
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 120
echo "windows: the Windows suite passed under Wine"
