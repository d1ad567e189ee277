#!/usr/bin/env bash
# Builds the Debian package with cpack and checks what a user gets: its control
# fields, its files, its maintainer scripts, lintian's and appstreamcli's verdicts;
# then, where the machine allows (root, dpkg, the package not installed already),
# installs it, runs the installed command line on the demo devices and removes it
# again, leaving nothing behind. Usage: deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "deb_test: $tool not installed, package not built (skipped)"; exit 77; }
done

out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" 2>&1) || fail "cpack failed: $out"
arch=$(dpkg --print-architecture)
deb=$work/tessaro-update_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tessaro-update ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no Maintainer or Description"
# Computed from the binaries, plus the plugins Qt loads at run time.
depends=$(field Depends)
dep_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for dep in libc6 libstdc++6 libqt6core6 libqt6widgets6 libhidapi-hidraw0 libudev1 qt6-qpa-plugins libqt6svg6 fonts-dejavu-extra; do
  grep -qxF "$dep" <<<"$dep_names" || fail "Depends lacks $dep: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for f in /usr/bin/tessaro-update /usr/bin/tessaro-update-cli \
         /usr/share/man/man1/tessaro-update.1.gz /usr/share/man/man1/tessaro-update-cli.1.gz \
         /usr/share/bash-completion/completions/tessaro-update-cli \
         /usr/share/applications/tessaro-update.desktop \
         /usr/share/icons/hicolor/scalable/apps/tessaro-update.svg \
         /usr/share/metainfo/org.tessaro.update.metainfo.xml \
         /usr/lib/udev/rules.d/70-tessaro-update.rules \
         /usr/share/doc/tessaro-update/copyright /usr/share/doc/tessaro-update/changelog.gz; do
  grep -qx "$f" <<<"$contents" || fail "package lacks $f"
done
# Everything under /usr: no uninstall script (dpkg removes), nothing for /etc.
stray=$(grep -v '^/usr/\|^/$' <<<"$contents" | grep -v '^/usr$' || true)
[ -z "$stray" ] || fail "files outside /usr: $stray"
! grep -q 'share/tessaro-update/' <<<"$contents" || fail "the CMake uninstall script is in the package"

dpkg-deb -e "$deb" "$work/control"
for script in postinst; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'udevadm control --reload-rules' "$work/control/postinst" || fail "postinst does not reload udev rules"

dpkg-deb -x "$deb" "$work/root"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.tessaro.update.metainfo.xml" >"$work/as.txt" 2>&1 ||
    fail "appstreamcli rejects the metainfo: $(cat "$work/as.txt")"
else
  echo "deb_test: appstreamcli not installed, metainfo not validated"
fi
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
  ! grep -q '^E:' "$work/lintian.txt" || fail "lintian errors: $(cat "$work/lintian.txt")"
  sed 's/^/deb_test: lintian: /' "$work/lintian.txt"
else
  echo "deb_test: lintian not installed, package not linted"
fi

# The round trip changes the machine: root only, and never over an installed copy.
if [ "$(id -u)" != 0 ] || ! command -v dpkg >/dev/null; then
  echo "deb_test: not root, install and removal not tried (skipped)"; exit 77
fi
# Two runs of this test on one machine (two build folders) would remove each other's
# installed copy: one round trip at a time.
exec 9>/tmp/tessaro-update-deb-test.lock
flock 9
if dpkg-query -W -f='${Status}' tessaro-update 2>/dev/null | grep -Eq ' installed$|config-files'; then
  echo "deb_test: tessaro-update is installed on this machine, install and removal not tried (skipped)"; exit 77
fi
# Another dpkg or apt (a parallel set-up) holds the lock for a while: wait for it.
dpkg_retry() {
  local i out
  for i in $(seq 60); do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    grep -q 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
    sleep 2
  done
  echo "$out" >&2; return 1
}
removed=0
cleanup_install() { [ "$removed" = 1 ] || dpkg_retry -r tessaro-update >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup_install EXIT
dpkg_retry -i "$deb" >"$work/install.txt" 2>&1 || fail "dpkg -i failed: $(cat "$work/install.txt")"
demo=$(cd "$work" && env -u TESSARO_DEMO_STATE /usr/bin/tessaro-update-cli --demo update --all 2>&1) ||
  fail "installed tessaro-update-cli --demo update --all exited $?: $demo"
[ -x /usr/bin/tessaro-update ] || fail "installed window program missing"
dpkg_retry -r tessaro-update >"$work/remove.txt" 2>&1 || fail "dpkg -r failed: $(cat "$work/remove.txt")"
removed=1
left=$(while IFS= read -r f; do [ -f "$f" ] || [ -L "$f" ] && echo "$f"; done <<<"$contents" || true)
[ -z "$left" ] || fail "left after removal: $left"
! dpkg-query -W -f='${Status}' tessaro-update 2>/dev/null | grep -Eq ' installed$|config-files' ||
  fail "dpkg still knows the package: $(dpkg-query -W -f='${Status}' tessaro-update)"
echo "deb_test: $(basename "$deb") ($(stat -c %s "$deb") bytes) built, checked, installed, run and removed"
