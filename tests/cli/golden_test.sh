#!/usr/bin/env bash
# Runs the command line over a table of invocations and compares each one's exit
# code, standard output and standard error with the kept expected output, byte for
# byte after the run's own times are masked. Usage:
#   golden_test.sh CLI CASES EXPECTED_DIR [--record | --wine WINE_RUN]
# --record writes the expected files from the program given instead of comparing.
# --wine runs CLI, a Windows program, through the script WINE_RUN (in the prefix
# $TESSARO_WINEPREFIX names), with the run's folders given as Windows paths, and
# leaves out the cases the table marks Linux-only ("linux-only <tab> NAME <tab>
# why" lines).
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
run=("$cli") windows=() skip=()
path_of() { printf '%s' "$1"; }
if [ "$mode" = --wine ]; then
  run=(bash "$5" "$cli")
  # The build machine's root is Wine's drive Z:.
  path_of() { local p="Z:$1"; printf '%s' "${p//\//\\}"; }
  # Wine's own errors are asked for, kept apart from the program's output, and shown
  # when a case fails.
  windows=(TESSARO_WINEPREFIX="${TESSARO_WINEPREFIX:?the Wine prefix to run in}" WINEDEBUG=err+all,fixme-all)
  mapfile -t skip < <(awk -F'\t' '$1 == "linux-only" {print $2}' "$cases")
fi
sqlite3 "$history" <"$here/golden/history.sql" || { echo "cannot prepare the records file" >&2; exit 1; }

# Times that differ from run to run: the seconds of a unit's row, the trace's
# milliseconds since start, and where the run's folders are.
win_work=$(path_of "$work" | sed 's/[\\.]/\\&/g')
mask() {
  sed -E -e "s#$work#WORK#g" -e "s#$win_work#WORK#g" \
    -e 's/("seconds": )[0-9.e+-]+/\1S/g' \
    -e '/"units":/ s/("seconds":)[0-9.e+-]+/\1S/g' \
    -e 's/ [0-9]+\.[0-9]$/ S/' \
    -e 's/^ *[0-9]+\.[0-9]{3} ms /T ms /'
}

# One run of the case in $argv: its exit code in $code, its output in out and err,
# and under Wine the lines of Wine's own in wine, apart from the program's.
run_case() {
  # shellcheck disable=SC2086
  env -i PATH="$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
    TESSARO_LOCK_DIR="$work/run" TESSARO_DEMO_STATE="$(path_of "$work/state/$state")" USER=tester LANG=C.UTF-8 \
    "${windows[@]}" $envs timeout 60 "${run[@]}" "${argv[@]}" >"$work/out" 2>"$work/err" </dev/null
  code=$?
  : >"$work/wine"
  if [ "$mode" = --wine ]; then
    # Its debug channels' errors, its loader's words, and a client's lost server.
    local own='^(([0-9a-f]{4,}:)?(err|fixme):[a-z0-9_]+:|wine: |wine client error:)'
    grep -E "$own" "$work/err" >"$work/wine"
    grep -vE "$own" "$work/err" >"$work/err.own"
    mv "$work/err.own" "$work/err"
  fi
}

failed=0 fresh=0
while IFS=$'\t' read -r name state envs args; do
  [[ -z "$name" || "$name" == \#* || "$name" == linux-only ]] && continue
  [[ " ${skip[*]} " == *" $name "* ]] && continue
  if [ "$state" = "-" ]; then fresh=$((fresh + 1)); state=fresh$fresh; fi
  mkdir -p "$work/state/$state"
  envs=${envs//\$HISTORY/$(path_of "$history")}
  envs=${envs//\$WORK/$(path_of "$work")}
  [ "$envs" = "-" ] && envs=
  eval "argv=($args)"
  run_case
  # Every case of the table gives output; a Windows program that exits with none at
  # all was not started by Wine, or lost its Wine server (both seen on a loaded
  # machine): it runs once more.
  if [ "$mode" = --wine ] && [ $code -ne 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ]; then
    echo "RERUN $name: exit $code without any output under Wine; Wine said: $([ -s "$work/wine" ] || echo nothing)"
    sed 's/^/  /' "$work/wine"
    run_case
  fi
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
    if [ -s "$work/wine" ]; then
      echo "Wine said:"
      sed 's/^/  /' "$work/wine"
    fi
  fi
done <"$cases"
[ "$mode" = --record ] && exit 0
[ $failed -eq 0 ] || { echo "the command line's output differs from the kept output" >&2; exit 1; }
