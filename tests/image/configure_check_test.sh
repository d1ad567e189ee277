#!/usr/bin/env bash
# The configure-time check of a prepared Bios image, run as CMake runs it: the shipped
# sample passes; an image never scrambled, or scrambled with other keys, stops the
# configuration with a message that names the likely cause.
# Usage: configure_check_test.sh SOURCE_DIR
set -uo pipefail
src=$1
check=$src/cmake/CheckFirmwareImage.cmake
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "configure_check_test: $*" >&2; exit 1; }

out=$(cmake -DIMAGE="$src/firmware/tessaro-bios-sample.bin" -DK1=0x5A -DK2=0xC3 -P "$check" 2>&1) ||
  fail "the sample was refused: $out"

head -c 9788 /dev/zero >"$tmp/plain.bin"
for args in "$tmp/plain.bin 0x5A 0xC3" "$src/firmware/tessaro-bios-sample.bin 0x11 0x22"; do
  set -- $args
  if out=$(cmake -DIMAGE="$1" -DK1="$2" -DK2="$3" -P "$check" 2>&1); then
    fail "$1 with keys $2/$3 was accepted"
  fi
  out=$(tr '\n' ' ' <<<"$out" | tr -s ' ')
  grep -q "likely not scrambled" <<<"$out" || fail "no likely cause named: $out"
  grep -q "other keys than TESSARO_K1=$2 and TESSARO_K2=$3" <<<"$out" || fail "keys not named: $out"
done
echo "configure_check_test: passed"
