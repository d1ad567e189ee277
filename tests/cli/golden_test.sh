#!/usr/bin/env bash
# Runs the command line over a table of invocations and compares each one's exit
# code, standard output and standard error with the kept expected output, byte for
# byte after the run's own times are masked. Usage:
#   golden_test.sh CLI CASES EXPECTED_DIR [--record]
# --record writes the expected files from the program given instead of comparing.
# A table line: NAME <tab> STATE <tab> ENV <tab> ARGS. Cases of one STATE share the
# demo devices' flash and records, in table order ("-": a fresh state); ENV is
# "-" or space-separated NAME=VALUE words; ARGS are shell words (printf %b escapes
# after $'...' quoting work). $HISTORY in ENV names the prepared records file.
set -uo pipefail
cli=$1 cases=$2 expected=$3 mode=${4:-compare}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-golden.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" "$work/data"
history=$work/history.sqlite
sqlite3 "$history" <"$here/golden/history.sql" || { echo "cannot prepare the records file" >&2; exit 1; }

# Times that differ from run to run: the seconds of a unit's row, the trace's
# milliseconds since start, and where the run's folders are.
mask() {
  sed -E -e "s#$work#WORK#g" \
    -e 's/("seconds": )[0-9.e+-]+/\1S/g' \
    -e '/"units":/ s/("seconds":)[0-9.e+-]+/\1S/g' \
    -e 's/ [0-9]+\.[0-9]$/ S/' \
    -e 's/^ *[0-9]+\.[0-9]{3} ms /T ms /'
}

failed=0 fresh=0
while IFS=$'\t' read -r name state envs args; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  if [ "$state" = "-" ]; then fresh=$((fresh + 1)); state=fresh$fresh; fi
  mkdir -p "$work/state/$state"
  envs=${envs//\$HISTORY/$history}
  envs=${envs//\$WORK/$work}
  [ "$envs" = "-" ] && envs=
  eval "argv=($args)"
  # shellcheck disable=SC2086
  env -i PATH="$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
    TESSARO_LOCK_DIR="$work/run" TESSARO_DEMO_STATE="$work/state/$state" USER=tester LANG=C.UTF-8 $envs \
    timeout 60 "$cli" "${argv[@]}" >"$work/out" 2>"$work/err" </dev/null
  code=$?
  {
    echo "exit $code"
    echo "--- stdout"
    mask <"$work/out"
    echo "--- stderr"
    mask <"$work/err"
  } >"$work/got"
  if [ "$mode" = --record ]; then
    cp "$work/got" "$expected/$name.txt"
  elif ! cmp -s "$work/got" "$expected/$name.txt"; then
    failed=$((failed + 1))
    echo "FAIL $name: $args"
    diff -u "$expected/$name.txt" "$work/got" | head -40
  fi
done <"$cases"
[ "$mode" = --record ] && exit 0
[ $failed -eq 0 ] || { echo "the command line's output differs from the kept output" >&2; exit 1; }
