#!/usr/bin/env bash
# How long a second ./run.sh with nothing changed takes to reach the program:
# the package check, the configure check and a build with nothing to do, measured
# against the program's own start (the command line's `--demo list --identify`
# alone) in the same run. Without a display run.sh runs that same command, so the
# difference between the two is what the script adds. Prints the load average, as
# other builds may share the machine. Usage: bench/run_rerun.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
cli=./build-run/src/cli/tessaro-update-cli
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a - b}'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

echo "run_rerun: warming up (a first ./run.sh builds what is missing)"
env -u DISPLAY -u WAYLAND_DISPLAY ./run.sh >/dev/null 2>&1 || true
echo "run_rerun: load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

reach=() listed=() alone=()
for _ in $(seq "$runs"); do
  # Reached: run.sh announces the program; listed: the program's list is done (the
  # update that follows is not timed).
  t0=$(now) t_reach="" t_listed=""
  while IFS= read -r line; do
    case $line in
      "run: no display found"*) t_reach=$(now) ;;
      "run: $cli --demo update"*) t_listed=$(now); break ;;
    esac
  done < <(env -u DISPLAY -u WAYLAND_DISPLAY ./run.sh 2>/dev/null)
  wait "$!" 2>/dev/null || true # the untimed update, so that it does not load the next runs
  [ -n "$t_reach" ] && [ -n "$t_listed" ] || { echo "run_rerun: run.sh did not reach the program" >&2; exit 1; }
  reach+=("$(minus "$t_reach" "$t0")") listed+=("$(minus "$t_listed" "$t0")")
  t0=$(now)
  "$cli" --demo list --identify >/dev/null 2>&1
  alone+=("$(minus "$(now)" "$t0")")
done
m_reach=$(printf '%s\n' "${reach[@]}" | median)
m_listed=$(printf '%s\n' "${listed[@]}" | median)
m_alone=$(printf '%s\n' "${alone[@]}" | median)
echo "run_rerun: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'run_rerun: %d runs, medians in seconds\n' "$runs"
printf '  ./run.sh start to the program started      %6.3f\n' "$m_reach"
printf '  ./run.sh start to the list printed          %6.3f\n' "$m_listed"
printf '  reference: the list alone (program start)   %6.3f\n' "$m_alone"
printf '  added by run.sh (packages, configure, build) %6.3f   target < 3 s to reach the program: %s\n' \
  "$(minus "$m_listed" "$m_alone")" "$(awk -v r="$m_reach" 'BEGIN {print (r < 3) ? "met" : "NOT met"}')"
