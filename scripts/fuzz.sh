#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then runs each target for the given
# number of seconds and prints its executions and findings.
#
#   scripts/fuzz.sh <seconds> [target...]      targets: channel update settings image
#   FUZZ_PARALLEL=2 scripts/fuzz.sh 600          two targets at a time
#
# Each target starts from its seed corpus in fuzz/corpus/<target> and keeps what it
# learns in build-fuzz/corpus/<target>, so the repository's seeds stay small. Crash
# inputs land in build-fuzz/findings/<target>/; copy one into fuzz/corpus/<target>
# once its bug is fixed, and the test build replays it from then on.
set -euo pipefail

seconds=${1:?usage: scripts/fuzz.sh <seconds> [target...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
parallel=${FUZZ_PARALLEL:-1}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(channel update settings image)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSARO_BUILD_FUZZ=ON -DTESSARO_BUILD_TESTS=OFF -DTESSARO_BUILD_BENCH=OFF \
  -DTESSARO_SANITIZE=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
# The settings target rewrites a file on every input: keep that in memory where possible.
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm

run_one() { # target
  local t=$1
  local corpus=$build/corpus/$t findings=$build/findings/$t log=$build/fuzz-$t.log
  mkdir -p "$corpus" "$findings"
  set +e
  "$build/fuzz/fuzz_$t" "$corpus" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" >"$log" 2>&1
  local rc=$?
  set -e
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  local found
  found=$(find "$findings" -type f | wc -l)
  printf '%-9s exit %-3s executions %-12s corpus %-6s findings %s\n' "$t" "$rc" "${execs:-?}" \
    "$(find "$corpus" -type f | wc -l)" "$found"
  if [ "$found" -gt 0 ]; then find "$findings" -type f | sed 's/^/          /'; fi
}

pids=()
for t in "${targets[@]}"; do
  run_one "$t" >"$build/fuzz-$t.summary" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
done
for p in "${pids[@]}"; do wait "$p" || true; done

echo "fuzz: $seconds s per target (logs: $build/fuzz-<target>.log)"
status=0
for t in "${targets[@]}"; do
  cat "$build/fuzz-$t.summary"
  grep -q 'findings 0$' "$build/fuzz-$t.summary" || status=1
done
exit $status
