#!/usr/bin/env bash
# The configure-time check of a prepared Bios image, run as CMake runs it: the shipped
# sample passes; an image never scrambled, or scrambled with other keys, stops the
# configuration with a message that names the likely cause. Header byte 11, the top of the
# end offset's field, is ignored as the tool ignores it. A refusal in a real configuration
# says how to clear the cached setting.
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
# The sample with its descrambled header byte 11 set to 0x07: the window bytes at 0xC0+i,
# 0xD0+i and 0xE0+i undo the scrambler's steps for byte i, here run backwards.
byte() { od -An -tu1 -j "$(($2))" -N1 "$1" | tr -d ' '; }
sample=$src/firmware/tessaro-bios-sample.bin
i=11 k1=0x5A k2=0xC3
t=$(( (0x07 ^ $(byte "$sample" 0xC0+i)) ))
t=$(( ((t + i + k2) & 0xFF) ^ $(byte "$sample" 0xD0+i) ))
t=$(( ((t - i - k1) & 0xFF) ^ $(byte "$sample" 0xE0+i) ))
cp "$sample" "$tmp/top.bin"
printf "\\$(printf '%03o' "$t")" | dd of="$tmp/top.bin" bs=1 seek=$((0x100 + i)) conv=notrunc status=none
cmp -s "$sample" "$tmp/top.bin" && fail "byte 11 was not changed"
out=$(cmake -DIMAGE="$tmp/top.bin" -DK1=$k1 -DK2=$k2 -P "$check" 2>&1) ||
  fail "an image whose header byte 11 is 0x07 was refused: $out"

# A refused image sticks in the cache; the refusal names both ways out.
if out=$(cmake -S "$src" -B "$tmp/build" -G Ninja -DTESSARO_BUILD_TESTS=OFF -DTESSARO_BUILD_BENCH=OFF \
           -DTESSARO_FIRMWARE_IMAGE="$tmp/plain.bin" 2>&1); then
  fail "configuring with an unscrambled image succeeded"
fi
out=$(tr '\n' ' ' <<<"$out" | tr -s ' ')
grep -q "likely not scrambled" <<<"$out" || fail "the configure refusal names no cause: $out"
grep -q -- "-UTESSARO_FIRMWARE_IMAGE (or -DTESSARO_FIRMWARE_IMAGE=)" <<<"$out" ||
  fail "the configure refusal does not say how to clear the setting: $out"
grep -q "^TESSARO_FIRMWARE_IMAGE:FILEPATH=$tmp/plain.bin" "$tmp/build/CMakeCache.txt" ||
  fail "the refused image is not in the cache (the hint would be pointless)"
echo "configure_check_test: passed"
