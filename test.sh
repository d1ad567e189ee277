#!/usr/bin/env bash
# Builds tessaro-update and runs every test: the normal build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the HID reader-thread tests
# and the many-device update tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

bash scripts/install-deps.sh

build_and_test() { # build dir, build target ("" for all), ctest filter, cmake options...
  local dir=$1 target=$2 filter=$3; shift 3
  echo "== $dir"
  bash scripts/configure.sh "$dir" -DCMAKE_BUILD_TYPE=Debug "$@"
  cmake --build "$dir" -j"$jobs" ${target:+--target $target}
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 ${filter:+-R "$filter"}
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadly_signal=1

build_and_test build-test "" ""
build_and_test build-asan "" "" -DTESSARO_SANITIZE=ON -DTESSARO_BUILD_BENCH=OFF
build_and_test build-tsan "device_tests hidapi_tests hidraw_tests" "InputReport|DeviceChange|Registry|Hidapi|UpdateAll|WatchTest|Seam" -DTESSARO_TSAN=ON -DTESSARO_BUILD_BENCH=OFF
bash scripts/windows/test.sh
echo "test: all suites passed"
