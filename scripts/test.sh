#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test through ctest: in the
# normal build, in the AddressSanitizer+UndefinedBehaviorSanitizer build, and
# the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
run_build() {  # dir, cmake options...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== normal build"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

echo "== clang-tidy (src/)"
bash scripts/tidy.sh build

echo "== sanitizer build (ASan+UBSan)"
run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DVBQ_SANITIZE=ON -DVBQ_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

echo "== fuzzing the parsers of outside input (libFuzzer, bounded)"
bash tests/fuzz/run.sh "${FUZZ_SECONDS:-90}" "$root/build-fuzz"

echo "== thread sanitizer build (concurrency tests)"
# Only the binaries of the tests that run here.
cmake -S "$root" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVBQ_TSAN=ON -DVBQ_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L concurrency
