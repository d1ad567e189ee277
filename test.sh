#!/usr/bin/env bash
# Builds tessaro-update and runs every test: the normal build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the HID reader-thread tests
# and the many-device update tests under ThreadSanitizer, then the Windows build
# under Wine. Warnings fail every build here, and scripts/lint.sh checks the
# layout and clang-tidy's findings after the first build.
# The tests that need an X display start their own Xvfb (installed here).
# Each stage prints the free space it starts with; where that is short, a sanitizer
# build is removed once its stage has passed. A Windows test that fails is run once
# more, alone (Wine may fail to start a process on a loaded machine).
# The closing line counts the tests of all stages, names why any were skipped, and
# how many Windows tests passed only when run again.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

bash scripts/install-deps.sh test

passed=0 failed=0 skipped=0 again=0
declare -A skip_reasons=()

# Adds one stage's results: CTest's summary names the skipped tests, its log holds
# each test's output, where the reason is the line after Google Test's "Skipped" or
# a script's own line ending in "(skipped)".
count_results() { # build dir, file with CTest's output
  local log=$1/Testing/Temporary/LastTest.log kind count reason
  [ -f "$log" ] || return 0
  while IFS=$'\t' read -r kind count reason; do
    case $kind in
      passed) passed=$((passed + count)) ;;
      failed) failed=$((failed + count)) ;;
      again) again=$((again + count)) ;;
      skipped) skipped=$((skipped + count)); skip_reasons[$reason]=$(( ${skip_reasons[$reason]:-0} + count )) ;;
    esac
  done < <(awk '
    FNR == NR {
      if (/^The following tests did not run:/) { list = "skip"; next }
      if (/^The following tests FAILED:/) { list = "fail"; next }
      if (/^The following tests failed their first run under Wine:/) { list = "again"; next }
      if (list != "" && match($0, /^[ \t]+[0-9]+ - /)) {
        name = substr($0, RLENGTH + 1); sub(/ \([^)]*\)$/, "", name)
        if (list == "skip") skip[name] = 1; else if (list == "fail") failed++; else again++
      } else if (!/^[ \t]/) list = ""
      next
    }
    function done_test() {
      if (current == "") return
      total++
      if (current in skip) { reasons[reason == "" ? "no reason given" : reason]++; skipped++ }
    }
    match($0, /^[0-9]+\/[0-9]+ Testing: /) { done_test(); current = substr($0, RLENGTH + 1); reason = "" }
    /: Skipped$/ { if ((getline line) > 0) reason = line }
    /\(skipped\)$/ { reason = $0; sub(/ *\(skipped\)$/, "", reason) }
    END {
      done_test()
      printf "passed\t%d\t\nfailed\t%d\t\nagain\t%d\t\n", total - skipped - failed, failed, again
      for (r in reasons) printf "skipped\t%d\t%s\n", reasons[r], r
    }' "$2" "$log")
}

# Free space where the builds go, in MiB.
free_mib() { df -Pk . | awk 'NR == 2 {print int($4 / 1024)}'; }

build_and_test() { # build dir, build target ("" for all), ctest filter, cmake options...
  local dir=$1 target=$2 filter=$3; shift 3
  echo "== $dir ($(free_mib) MiB free)"
  bash scripts/configure.sh "$dir" -DCMAKE_BUILD_TYPE=Debug "$@"
  cmake --build "$dir" -j"$jobs" ${target:+--target $target}
  rm -f "$dir/Testing/Temporary/LastTest.log"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 ${filter:+-R "$filter"} \
    | tee "$dir/ctest-output.txt"
  count_results "$dir" "$dir/ctest-output.txt"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadly_signal=1:suppressions=$PWD/tests/tsan.supp

# A sanitizer build serves only its own stage: where the disk is short, it goes once
# its stage has passed, so that the later stages have room (the next run builds it anew).
free_if_short() { # build dir
  if [ "$(free_mib)" -lt 6144 ]; then
    rm -rf "$1"
    echo "test: $1 removed after its stage passed, to leave room: $(free_mib) MiB free"
  fi
}

# Line tables are all the sanitizers' reports need; full debug information would
# nearly double those builds on disk.
sanitizer_debug=(-DCMAKE_CXX_FLAGS_DEBUG=-g1)

build_and_test build-test "" "" -DTESSARO_WERROR=ON
# The layout of every file, and clang-tidy over every unit of the build just made.
echo "== lint"
bash scripts/lint.sh --all -p build-test
build_and_test build-asan "" "" -DTESSARO_WERROR=ON -DTESSARO_SANITIZE=ON -DTESSARO_BUILD_BENCH=OFF "${sanitizer_debug[@]}"
free_if_short build-asan
build_and_test build-tsan "device_tests device_system_tests hidapi_tests hidraw_tests loop_tests" "InputReport|DeviceChange|Registry|Hidapi|UpdateAll|WatchTest|Seam|EventLoop|RunLoop" -DTESSARO_WERROR=ON -DTESSARO_TSAN=ON -DTESSARO_BUILD_BENCH=OFF "${sanitizer_debug[@]}"
free_if_short build-tsan
# The Windows stage: the cross-built suite under Wine (its own script, which also
# installs the cross compiler and builds the Windows dependencies once).
echo "== build-windows ($(free_mib) MiB free)"
mkdir -p build-windows
rm -f build-windows/Testing/Temporary/LastTest.log
bash scripts/windows/test.sh build-windows | tee build-windows/stage-output.txt
count_results build-windows build-windows/stage-output.txt

why=""
for reason in "${!skip_reasons[@]}"; do
  why+="${why:+; }${skip_reasons[$reason]} $reason"
done
again_note=; [ "$again" -eq 0 ] || again_note=" ($again of them only when run again under Wine)"
echo "test: all suites passed: $passed passed$again_note, $failed failed, $skipped skipped${why:+ ($why)}"
