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

# The stages and what each waits for. Builds ("heavy") run one at a time on
# every core; the others run beside them as soon as what they need is there.
stages=(build tests tidy asan-build asan-tests fuzz tsan-build tsan-tests)
declare -A needs=(
  [build]="" [tests]="build" [tidy]="build"
  [asan-build]="build" [asan-tests]="asan-build"
  [fuzz]="asan-build" [tsan-build]="asan-build" [tsan-tests]="tsan-build")
declare -A heavy=([build]=1 [asan-build]=1 [tsan-build]=1)
declare -A run=(
  [build]=build_normal [tests]=test_normal [tidy]=tidy
  [asan-build]=build_asan [asan-tests]=test_asan [fuzz]=fuzz
  [tsan-build]=build_tsan [tsan-tests]=test_tsan)

declare -A pid=() began=() took=() state=()
set -m  # every stage in its own process group, so a failure can stop the others

stop_all() {
  local p
  for p in "${pid[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

summary() {
  local name
  echo "== stage times"
  for name in "${stages[@]}"; do
    printf 'stage %-12s %6s s\n' "$name" "${took[$name]:-${state[$name]:-not run}}"
  done
  printf 'stage %-12s %6d s\n' total "$SECONDS"
}

# Starts every stage whose needs are done, the heavy ones one at a time.
start_ready() {
  local name dep ready busy=
  for name in "${stages[@]}"; do
    [[ ${state[$name]:-} == running && -n ${heavy[$name]:-} ]] && busy=1
  done
  for name in "${stages[@]}"; do
    [[ -z ${state[$name]:-} ]] || continue
    ready=1
    for dep in ${needs[$name]}; do [[ ${state[$dep]:-} == done ]] || ready=; done
    [[ -n $ready ]] || continue
    if [[ -n ${heavy[$name]:-} ]]; then
      [[ -z $busy ]] || continue
      busy=1
    fi
    state[$name]=running
    began[$name]=$SECONDS
    "${run[$name]}" >"$logs/$name.log" 2>&1 &
    pid[$name]=$!
  done
}

# Runs the stages to the end, printing each one's log whole as it ends; the
# first that fails stops everything and is named.
run_stages() {
  local done_pid name found rc
  start_ready
  while ((${#pid[@]})); do
    rc=0
    wait -n -p done_pid "${pid[@]}" || rc=$?
    found=
    for name in "${!pid[@]}"; do [[ ${pid[$name]} == "$done_pid" ]] && found=$name; done
    [[ -n $found ]] || continue
    unset "pid[$found]"
    took[$found]=$((SECONDS - began[$found]))
    echo "== $found (${took[$found]} s)"
    cat "$logs/$found.log"
    if ((rc != 0)); then
      state[$found]=failed
      echo "FAILED: stage $found (exit $rc); log $logs/$found.log" >&2
      for name in "${!pid[@]}"; do state[$name]=stopped; done
      stop_all
      summary
      exit "$rc"
    fi
    state[$found]=done
    start_ready
  done
}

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

run_stages
summary
for tree in tests asan-tests tsan-tests; do
  echo "== $tree"
  grep -E '^[0-9]+% tests passed' "$logs/$tree.log"
done
