#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test through ctest: in the
# normal build, in the AddressSanitizer+UndefinedBehaviorSanitizer build, and
# the concurrency tests under ThreadSanitizer; clang-tidy over src/ and a
# bounded fuzz run of the parsers of outside input.
#
# Builds run one after another, each on every core; the stages that leave
# cores idle (tests, clang-tidy, the single-threaded fuzz run) run beside
# them. Each stage writes its own log, printed whole when the stage ends; the
# first stage to fail stops the run and is named. A summary gives every
# stage's seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
source scripts/build_env.sh

jobs=$(nproc)
logs="$root/build-logs"
rm -rf "$logs"
mkdir -p "$logs"

declare -A pid=() began=() took=()
order=()
set -m  # every stage in its own process group, so a failure can stop the others

# start NAME COMMAND...: runs the stage in the background, output to its log.
start() {
  local name=$1; shift
  began[$name]=$SECONDS
  order+=("$name")
  "$@" >"$logs/$name.log" 2>&1 &
  pid[$name]=$!
}

stop_all() {
  local p
  for p in "${pid[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

summary() {
  local name
  echo "== stage times"
  for name in "${order[@]}"; do
    printf 'stage %-12s %5s s\n' "$name" "${took[$name]:-stopped}"
  done
  printf 'stage %-12s %5d s\n' total "$SECONDS"
}

# await NAME...: waits for the named stages, whichever ends first, printing
# each one's log as it ends; the first that fails stops everything.
await() {
  local want=("$@") done_pid name rc found
  while ((${#want[@]})); do
    local pids=()
    for name in "${want[@]}"; do pids+=("${pid[$name]}"); done
    rc=0
    wait -n -p done_pid "${pids[@]}" || rc=$?
    found=
    for name in "${want[@]}"; do
      if [[ ${pid[$name]} == "$done_pid" ]]; then found=$name; fi
    done
    [[ -n $found ]] || continue
    took[$found]=$((SECONDS - began[$found]))
    unset "pid[$found]"
    echo "== $found (${took[$found]} s)"
    cat "$logs/$found.log"
    if ((rc != 0)); then
      echo "FAILED: stage $found (exit $rc); log $logs/$found.log" >&2
      stop_all
      summary
      exit "$rc"
    fi
    local rest=()
    for name in "${want[@]}"; do [[ $name == "$found" ]] || rest+=("$name"); done
    want=("${rest[@]+"${rest[@]}"}")
  done
}

# The test trees link with gold, which takes half the time of the default
# linker on the large statically linked test binaries; the sanitizer trees
# keep line tables, all their reports need, instead of full debug records.
configure() {  # dir, cmake options...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "${vbq_cmake_launcher[@]}" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 "$@" >/dev/null
}

build_normal() {
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVBQ_BUILD_BENCH=OFF
  cmake --build build -j "$jobs"
}
test_normal() {
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
}
build_asan() {
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVBQ_SANITIZE=ON -DVBQ_BUILD_BENCH=OFF \
    -DVBQ_PROTO_FROM="$root/build"
  cmake --build build-asan -j "$jobs"
}
test_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
}
build_tsan() {
  # Only the binaries of the tests that run here.
  configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DVBQ_TSAN=ON -DVBQ_BUILD_BENCH=OFF \
    -DVBQ_PROTO_FROM="$root/build"
  cmake --build build-tsan -j "$jobs" --target concurrency_tests
}
test_tsan() {
  TSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L concurrency
}
tidy() {
  # Beside a build: it yields the cores to the compiler.
  nice -n 10 bash scripts/tidy.sh build
}
fuzz() {
  bash tests/fuzz/run.sh "${FUZZ_SECONDS:-90}" "$root/build-fuzz"
}

start build build_normal
await build
start tests test_normal
start tidy tidy
start asan-build build_asan
await tests tidy asan-build
start asan-tests test_asan
start fuzz fuzz
start tsan-build build_tsan
await asan-tests fuzz tsan-build
start tsan-tests test_tsan
await tsan-tests
summary
for tree in tests asan-tests tsan-tests; do
  echo "== $tree"
  grep -E '^[0-9]+% tests passed' "$logs/$tree.log"
done
