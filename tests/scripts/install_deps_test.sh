#!/usr/bin/env bash
# install-deps.sh as root, as a user with sudo, and as a user without it, on a PATH
# of stand-ins that record how apt-get would have been run. Usage: install_deps_test.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
cat >"$bin/id" <<'STUB'
#!/bin/bash
echo "$FAKE_UID"
STUB
# Reports every package asked about as installed when FAKE_ALL_INSTALLED is set.
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
shift 2
[ -n "${FAKE_ALL_INSTALLED:-}" ] && for p in "$@"; do echo "$p install ok installed"; done
exit 0
STUB
cat >"$bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get uid=$FAKE_UID_AS frontend=${DEBIAN_FRONTEND:-unset} $*" >>"$LOG"
STUB
# sudo runs the command as root, with a clean environment but the variables given on its line.
cat >"$bin/sudo-stub" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$LOG"
vars=()
while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
exec env -i PATH="$PATH" LOG="$LOG" FAKE_UID_AS=0 "${vars[@]}" "$@"
STUB
chmod +x "$bin"/*
ln -s "$(command -v env)" "$bin/env" # after the chmod, which would follow it

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

run() { # uid, with sudo (yes/no), package set...; sets rc, out, log
  local uid=$1 sudo=$2; shift 2
  rm -f "$bin/sudo" "$work/log"; : >"$work/log"
  [ "$sudo" = yes ] && ln -s sudo-stub "$bin/sudo"
  set +e
  out=$(PATH=$bin LOG=$work/log FAKE_UID=$uid FAKE_UID_AS=$uid DEBIAN_FRONTEND=dialog \
        FAKE_ALL_INSTALLED=${all_installed:-} /bin/bash "$script" "$@" 2>&1)
  rc=$?
  set -e
  log=$(cat "$work/log")
}

# Root: apt-get directly, non-interactive whatever the caller's frontend was.
run 0 no
[ "$rc" = 0 ] || fail "root: exit $rc: $out"
grep -q '^apt-get uid=0 frontend=noninteractive update' <<<"$log" || fail "root: no direct update: $log"
grep -q '^apt-get uid=0 frontend=noninteractive install -y .*fonts-dejavu-extra' <<<"$log" || fail "root: $log"
grep -q '^sudo' <<<"$log" && fail "root: sudo used: $log"

# A user with sudo: DEBIAN_FRONTEND survives sudo's clean environment.
run 1000 yes
[ "$rc" = 0 ] || fail "sudo: exit $rc: $out"
grep -q '^sudo DEBIAN_FRONTEND=noninteractive apt-get install' <<<"$log" || fail "sudo: $log"
grep -q '^apt-get uid=0 frontend=noninteractive install' <<<"$log" || fail "sudo: frontend lost: $log"

# A user without sudo: nothing run, a non-zero exit, and the exact command for root.
run 1000 no
[ "$rc" != 0 ] || fail "no sudo: exit 0"
[ -z "$log" ] || fail "no sudo: ran $log"
grep -q 'run this as root' <<<"$out" || fail "no sudo: no hint: $out"
grep -q '^  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends .*libhidapi-dev' \
  <<<"$out" || fail "no sudo: no command: $out"

# The run set builds and starts the tool; the test tools come with the test set only.
run 0 no run
for p in postgresql clang xvfb lintian libgtest-dev; do
  grep -qw -- "$p" <<<"$log" && fail "run set installs $p"
done
run 0 no test
for p in qt6-base-dev fonts-dejavu-extra postgresql xvfb openbox; do
  grep -qw -- "$p" <<<"$log" || fail "test set lacks $p"
done

# Nothing missing: nothing run, even without sudo; an unknown set is refused.
all_installed=1 run 1000 no test
[ "$rc" = 0 ] && [ -z "$log" ] || fail "all installed: exit $rc, ran $log"
run 0 no everything
[ "$rc" = 2 ] && [ -z "$log" ] || fail "unknown set: exit $rc, ran $log"

[ "$failures" = 0 ] && echo "install_deps_test: all cases passed"
exit "$failures"
