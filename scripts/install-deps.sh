#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running tessaro-update need.
# Safe to run again: it only installs what is missing, and never asks questions.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libhidapi-dev libudev-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth fonts-dejavu-core
  desktop-file-utils man-db
  ninja-build udev bash-completion libqt6svg6
  dpkg-dev lintian appstream
  libsqlite3-dev libpq-dev postgresql
)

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

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
