#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the tests three times: all of them in a Release build, the
# layer and detector tests of that build again with oneDNN limited to AVX2, then all of them in a build with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer. Fails when any run fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
jobs=$(nproc)

# Test programs run side by side: few OpenMP threads each, and none spinning while it waits.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}" OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"

failed=()

# $1: build folder, $2: build type, further arguments go to cmake.
build() {
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE="$type" "$@" && cmake --build "$dir" -j"$jobs"
}

# $1: build folder, $2: what the run is called, further arguments go to ctest. A run that selects no test fails.
run_tests() {
  local dir=$1 name=$2
  shift 2
  echo "=== tests: $name"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 900 "$@") || failed+=("$name")
}

if build build Release; then
  run_tests build release
  # The layers and the detector once more with oneDNN limited to AVX2, where it picks other output layouts.
  ONEDNN_MAX_CPU_ISA=AVX2 run_tests build "release, oneDNN AVX2 only" -L "layers_tests|detector_tests"
else
  failed+=("release build")
fi

if build build-sanitize RelWithDebInfo -DORLO_SANITIZE=ON; then
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
    run_tests build-sanitize "sanitizers with leak checks"
else
  failed+=("sanitizer build")
fi

if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "All test runs passed."
