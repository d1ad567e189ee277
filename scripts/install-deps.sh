#!/usr/bin/env bash
# Installs the Debian packages tessaro-update needs. Usage: install-deps.sh [run|test]
#   run   (the default) what building and running the tool need: ./run.sh
#   test  that and what the tests, the sanitizers and the packaging checks need: ./test.sh
# Safe to run again: it only installs what is missing, and never asks questions.
# apt-get runs as root: directly when this script is root, else through sudo; without
# sudo it prints the command to run as root and exits non-zero.
set -euo pipefail

set_name=${1:-run}

run_packages=(
  build-essential cmake pkg-config ninja-build git
  qt6-base-dev qt6-qpa-plugins libgl-dev libqt6svg6
  libhidapi-dev libudev-dev libxcb1-dev
  libsqlite3-dev libpq-dev
  libcli11-dev nlohmann-json3-dev
  # The window's fonts: DejaVu Sans and its condensed cut (the extra set).
  fonts-dejavu-core fonts-dejavu-extra
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  clang-format clang-tidy # scripts/lint.sh
  xvfb xauth openbox icewm
  desktop-file-utils man-db
  udev bash-completion
  dpkg-dev lintian appstream
  postgresql
  sqlite3 # the command line's kept-output test prepares its records file with it
  # The Windows stage: the cross compiler, Wine, and what builds the Windows
  # dependencies from Debian's source packages.
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 tcl googletest
  # The Win32 window's icon from the SVG, and Wine's fonts for its screenshot tests.
  librsvg2-bin icoutils fonts-wine
  gnumeric # ssconvert: the tests import the history's CSV with a real spreadsheet program
)

case $set_name in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "install-deps: unknown package set '$set_name' (use run or test)" >&2; exit 2 ;;
esac

# One query for all: run.sh calls this on every start.
declare -A installed=()
while read -r p status; do
  [ "$status" = "install ok installed" ] && installed[$p]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# sudo drops the environment; it keeps a variable given as an argument to the command.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    {
      echo "install-deps: these packages are missing, and installing them needs root; sudo is not installed."
      echo "install-deps: run this as root (for example after 'su -'), then start this command again:"
      echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
  fi
  as_root=(sudo DEBIAN_FRONTEND=noninteractive)
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
