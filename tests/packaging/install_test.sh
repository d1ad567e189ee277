#!/usr/bin/env bash
# Installs the build into a fresh temporary prefix and checks what a user gets: the
# programs, a desktop entry that desktop-file-validate accepts, manual pages that
# man renders without warnings, and the udev rule with the install message that says
# how to load it. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

out=$(cmake --install "$build" --prefix "$prefix" 2>&1) || fail "install failed: $out"

for f in bin/tessaro-update share/applications/tessaro-update.desktop \
         share/icons/hicolor/scalable/apps/tessaro-update.svg share/man/man1/tessaro-update.1 \
         lib/udev/rules.d/70-tessaro-update.rules; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done

# A private prefix keeps the rule with the rest and says that udev does not read it.
grep -q "udev does not read this folder" <<<"$out" || fail "no note that the rule needs copying: $out"
grep -q "udevadm control --reload" <<<"$out" || fail "no word on loading the rule: $out"
grep -q 'MODE="0660", GROUP="plugdev"' "$prefix/lib/udev/rules.d/70-tessaro-update.rules" || fail "no plugdev fallback"
grep -q 'TAG+="uaccess"' "$prefix/lib/udev/rules.d/70-tessaro-update.rules" || fail "no uaccess tag"

# The system prefixes put the rule where udev reads it (staged under DESTDIR here, so
# nothing reaches the real system) and say how to load it. For /usr that is udev's own
# folder as udev's pkg-config file names it: /lib/udev on Debian 12, where /lib is
# /usr/lib, so the folders are compared as the real paths they name. Each case:
# prefix | pkg-config search folder ("-": the machine's own) | where the rule belongs.
fake_pc=$prefix/fake-pkgconfig
mkdir -p "$fake_pc/empty" "$fake_pc/elsewhere"
printf 'udevdir=/opt/udev-elsewhere\nName: udev\nDescription: udev\nVersion: 252\n' \
  >"$fake_pc/elsewhere/udev.pc"
machine_udevdir=$(pkg-config --variable=udevdir udev 2>/dev/null || true)
cases=("/usr/local|-|/etc/udev/rules.d"
       "/usr|-|${machine_udevdir:-/usr/lib/udev}/rules.d"
       "/usr|$fake_pc/empty|/usr/lib/udev/rules.d"
       "/usr|$fake_pc/elsewhere|/opt/udev-elsewhere/rules.d")
n=0
for case in "${cases[@]}"; do
  IFS='|' read -r system_prefix pc_dir want <<<"$case"
  n=$((n + 1)) stage=$prefix/stage$n
  if [ "$pc_dir" = - ]; then
    out=$(DESTDIR=$stage cmake --install "$build" --prefix "$system_prefix" 2>&1) || fail "staged install failed: $out"
  else
    out=$(PKG_CONFIG_LIBDIR=$pc_dir PKG_CONFIG_PATH='' DESTDIR=$stage \
          cmake --install "$build" --prefix "$system_prefix" 2>&1) || fail "staged install failed: $out"
  fi
  rule=$(cd "$stage" && find . -name 70-tessaro-update.rules)
  [ "$(wc -l <<<"$rule")" = 1 ] && [ -n "$rule" ] || fail "prefix $system_prefix: not one rule installed: $rule"
  got=$(dirname "${rule#.}")
  [ "$(realpath -m "$got")" = "$(realpath -m "$want")" ] ||
    fail "prefix $system_prefix (pkg-config: $pc_dir): rule in $got, not in $want: $out"
  grep -qF "udev rule: $stage$got/70-tessaro-update.rules" <<<"$out" || fail "install names another file: $out"
  grep -q "udevadm control --reload && sudo udevadm trigger" <<<"$out" || fail "no word on loading the rule: $out"
  grep -q "plugdev" <<<"$out" || fail "no word on the plugdev group: $out"
  # Only the first two stages are looked at again below; a sanitizer build's
  # programs are large.
  [ "$n" -le 2 ] || rm -rf "$stage"
done
# Where /lib/udev is /usr/lib/udev a /usr install ships the /usr spelling, as packages do.
if [ "$(realpath -m "${machine_udevdir:-/usr/lib/udev}")" = "$(realpath -m /usr/lib/udev)" ]; then
  [ -e "$prefix/stage2/usr/lib/udev/rules.d/70-tessaro-update.rules" ] || fail "prefix /usr: rule not in /usr/lib/udev/rules.d"
fi

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/tessaro-update.desktop" || fail "desktop entry rejected"
else
  echo "install_test: desktop-file-validate not installed, desktop entry not validated"
fi
for page in "$prefix"/share/man/man1/*.1; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q . || fail "$page renders empty"
done
# Each install removes its own files and no other's: a second prefix installed later
# stays whole, and a staged install removes its staged files, never the live ones.
second=$prefix/second
cmake --install "$build" --prefix "$second" >/dev/null 2>&1 || fail "second install failed"
for case in "|$prefix" "$prefix/stage1|/usr/local"; do
  root=${case%%|*} p=${case#*|}
  list=$root$p/share/tessaro-update/installed-files.txt
  [ -f "$list" ] || fail "no list of installed files in $root$p"
  grep -q "^$p/bin/tessaro-update\$" "$list" || fail "$list lacks the program: $(cat "$list")"
  files=$(grep -v '^#' "$list")
  out=$("$root$p/share/tessaro-update/uninstall.sh" 2>&1) || fail "uninstall of $root$p failed: $out"
  while IFS= read -r f; do
    [ ! -e "$root$f" ] || fail "uninstall left $root$f"
  done <<<"$files"
  removed=$(grep '^removed ' <<<"$out" | sed 's/^removed //')
  [ -n "$removed" ] || fail "uninstall removed nothing: $out"
  stray=$(grep -v "^$root$p/\|^$root/etc/" <<<"$removed" || true)
  [ -z "$stray" ] || fail "uninstall of $root$p removed files elsewhere: $stray"
done
[ -x "$second/bin/tessaro-update" ] && [ -f "$second/share/tessaro-update/installed-files.txt" ] ||
  fail "uninstalling one prefix touched another"
echo "install_test: installed and checked under a temporary prefix"
