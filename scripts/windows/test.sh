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

# libsqlite3-0 and libpq5 for the licence texts the zip carries; PostgreSQL and
# socat for the libpq test; the Win32 window's icon tools, Wine's fonts and
# Xvfb for its screenshot tests.
packages=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 dpkg-dev tcl googletest libcli11-dev nlohmann-json3-dev
          libsqlite3-0 libpq5 postgresql socat fonts-wine xvfb librsvg2-bin icoutils)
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
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir")
# The cache belongs to the caller, not to apt's download user.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
apt_sources_ready() {
  [ -z "${apt_ready:-}" ] || return 0
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  if [ ! -f "$apt_dir/sources.list" ]; then
    local line
    line=$( { cat /etc/apt/sources.list 2>/dev/null || true; } | awk '$1=="deb" && /debian/ && !/security/ {sub(/^deb/,"deb-src"); print; exit}')
    if [ -z "$line" ]; then
      line=$(awk 'BEGIN{RS=""} /Types:[^\n]*deb/ && /URIs:[^\n]*debian/ && !/debian-security/ {
               for (i = 1; i <= NF; i++) { if ($i=="URIs:") u=$(i+1); if ($i=="Suites:") s=$(i+1); if ($i=="Components:") c=$(i+1) }
               print "deb-src " u " " s " " c; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
    fi
    [ -n "$line" ] || { echo "windows: no Debian source configured in /etc/apt" >&2; exit 1; }
    echo "$line" >"$apt_dir/sources.list"
  fi
  [ -n "$(ls "$apt_dir/lists" 2>/dev/null | grep -v partial)" ] || apt-get "${apt_opts[@]}" update -qq
  apt_ready=1
}
source_version() { # source package: its version in the configured Debian source
  apt_sources_ready
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}'
}
apt_source() { # source package: unpacks its source in the current folder
  apt_sources_ready
  apt-get "${apt_opts[@]}" source -qq --only-source "$1" >/dev/null
}

deps=$cache/deps
mkdir -p "$deps"
# One stage at a time builds into the cache; others (another checkout's) wait for it.
exec 8>"$cache/.lock"
flock 8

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
sqlite_version=$(source_version sqlite3)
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

# libpq, static, with its own common and port libraries; no TLS, Kerberos or LDAP
# (none of them is built for Windows here), so a server must be reached without TLS.
pq_version=$(source_version postgresql-15)
pq=$deps/libpq-$pq_version
if [ ! -f "$pq/.done" ]; then
  rm -rf "$pq" "$pq.src"
  mkdir -p "$pq.src" "$pq/include" "$pq/lib"
  (cd "$pq.src" && apt_source postgresql-15 && cd postgresql-15-*/ &&
   ./configure --host=$triple CC=$triple-gcc-posix --without-readline --without-zlib --without-icu \
     --without-openssl --without-gssapi --without-ldap >/dev/null &&
   make -j"$jobs" -C src/interfaces/libpq >/dev/null &&
   # Its libpq.a is the DLL's import library: the archive of its objects links
   # statically, without its small pthread stand-in (the compiler's winpthreads is linked in).
   $triple-ar rcs "$pq/lib/libpq.a" $(ls src/interfaces/libpq/*.o | grep -Ev '(libpqrc|pthread-win32)\.o$') &&
   cp src/common/libpgcommon_shlib.a src/port/libpgport_shlib.a "$pq/lib/" &&
   cp src/interfaces/libpq/libpq-fe.h src/include/postgres_ext.h src/include/pg_config_ext.h "$pq/include/")
  rm -rf "$pq.src"
  touch "$pq/.done"
fi

# The command line's header-only libraries, CLI11 and nlohmann-json, as Debian
# ships them, in a prefix of their own: the build machine's /usr/include (its C
# library) stays out of the Windows build.
headers=$deps/cli-headers-$(dpkg-query -W -f='${Version}' libcli11-dev)-$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
if [ ! -f "$headers/.done" ]; then
  rm -rf "$headers" && mkdir -p "$headers/include" "$headers/share/cmake"
  cp -r /usr/include/CLI /usr/include/nlohmann "$headers/include/"
  cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$headers/share/cmake/"
  touch "$headers/.done"
fi

# The header-only libraries of the command line compile for Windows.
check=$cache/header-check
mkdir -p "$check/include"
# Only these two: the rest of /usr/include is the build machine's C library.
ln -sfn /usr/include/CLI "$check/include/CLI"
ln -sfn /usr/include/nlohmann "$check/include/nlohmann"
# With them, the libraries built above link and start under Wine: SQLite opens a
# database in memory, libpq turns down a connection string it cannot parse.
cat >"$check/main.cpp" <<'CHECK'
#include <CLI/CLI.hpp>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
int main(int argc, char** argv)
{
    CLI::App app;
    app.parse(argc, argv);
    sqlite3* db = nullptr;
    const bool sqlite = sqlite3_open(":memory:", &db) == SQLITE_OK && sqlite3_exec(db, "select 1", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    PGconn* pg = PQconnectdb("not a connection string");
    const bool pq = PQstatus(pg) == CONNECTION_BAD && PQlibVersion() > 150000;
    PQfinish(pg);
    return nlohmann::json{{"sqlite", sqlite}, {"pq", pq}}.dump() == R"({"pq":true,"sqlite":true})" ? 0 : 1;
}
CHECK
$triple-g++-posix -std=c++20 -static -I"$check/include" -I"$sqlite/include" -I"$pq/include" -o "$check/check.exe" \
  "$check/main.cpp" -L"$sqlite/lib" -L"$pq/lib" -lsqlite3 -lpq -lpgcommon_shlib -lpgport_shlib -lws2_32 -lsecur32
flock -u 8

# The build machine's side of the device tests, preloaded into Wine: the units
# served on the seam, then the seam, so that its open() comes before the C library's.
bash scripts/configure.sh "$host_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_BUILD_BENCH=OFF -DTESSARO_WERROR=ON
cmake --build "$host_build" -j"$jobs" --target tessaro_wine_host

# Line tables only: a backtrace names the line, and the statically linked programs
# stay small on disk.
bash scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DTESSARO_WIN_DEPS="$gtest;$sqlite;$pq;$headers" \
  -DTESSARO_BUILD_BENCH=OFF -DTESSARO_WERROR=ON \
  -DTESSARO_WINE_PRELOAD="$root/$host_build/tests/windows/libtessaro_wine_host.so:$root/$host_build/tests/support/hiddouble/libtessaro_hiddouble.so"
cmake --build "$build" -j"$jobs"
# The library check runs under Wine, in the build's prefix.
(cd "$build" && "$root/scripts/windows/wine-run.sh" "$check/check.exe")
# On a loaded machine Wine now and then fails to start a process ("failed to map
# the shared user data"), and a device service that never starts leaves its test
# without units. A test that fails is run once more, alone (up to three of them);
# the stage passes only if it passes then, and names every test that needed it.
first=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 120 |
  sed 's/^The following tests FAILED:$/The following tests failed their first run under Wine:/' || first=$?
if [ "$first" -ne 0 ]; then
  log=$build/Testing/Temporary/LastTest.log
  again=$(cut -d: -f2- "$build/Testing/Temporary/LastTestsFailed.log" | paste -sd' ')
  # Many failures are no start that went wrong: they fail the stage at once, and
  # the run stays short.
  if [ "$(wc -l <"$build/Testing/Temporary/LastTestsFailed.log")" -gt 3 ]; then
    echo "The following tests FAILED:"
    sed -E 's/^([0-9]+):(.*)$/\t\1 - \2 (Failed)/' "$build/Testing/Temporary/LastTestsFailed.log"
    echo "windows: too many tests failed to be Wine's start failures" >&2
    exit "$first"
  fi
  echo "windows: failed their first run, run again alone: $again"
  cp "$log" "$log.first"
  ctest --test-dir "$build" --output-on-failure --timeout 120 --rerun-failed
  # The stage's count is the whole first run's.
  mv "$log.first" "$log"
  echo "windows: passed when run again under Wine: $again"
fi

# The zip, and every program of the stage linked so that a plain Windows runs it.
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$(cd "$build" && ls "$PWD"/tessaro-update-*-windows-x64.zip)
package=$build/package
rm -rf "$package" && mkdir -p "$package" && (cd "$package" && cmake -E tar xf "$zip")
# The command line with the README and the terms of what it links; it runs as unpacked.
top=$(cd "$package" && pwd)/$(basename "$zip" .zip)
for f in tessaro-update-cli.exe README.md licences/LICENSES.txt licences/cli11.copyright.txt \
         licences/nlohmann-json.copyright.txt licences/sqlite3.copyright.txt licences/libpq.copyright.txt; do
  [ -f "$top/$f" ] || { echo "windows: the zip lacks $f" >&2; exit 1; }
done
(cd "$build" && "$root/scripts/windows/wine-run.sh" "$top/tessaro-update-cli.exe" --version) >/dev/null
mapfile -t programs < <(find "$package" "$build/tests" -name '*.exe')
scripts/windows/check-imports.sh "${programs[@]}" "$check/check.exe"
echo "windows: the Windows suite passed under Wine; $(basename "$zip") made"
