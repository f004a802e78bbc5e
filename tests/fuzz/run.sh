#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer + ASan + UBSan; see
# CMakeLists.txt here) and runs each for its share of a bounded time:
#   run.sh [seconds in all] [build dir] [target...]
# Seeds come from the tests' fixtures (seeds.py); each target's corpus
# persists in <build dir>/corpus/<target>. A crash, sanitizer report or
# failed check makes the script exit non-zero; the input is kept as
# <build dir>/findings/<target>-crash-* (replay: <build dir>/cmake/<target>_fuzz <file>).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs=${1:-90}
out=${2:-"$root/build-fuzz"}
shift $(($# < 2 ? $# : 2))
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(macro settings query host_headers result_page google_error token_reply frame_meta arrow_roundtrip
    storage_arrow)
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# Build: configured once; ninja rebuilds only what changed. Compiles share the
# machine-wide build lock with every other build.
start=$SECONDS
if [[ ! -f "$out/cmake/build.ninja" ]]; then
  flock /tmp/vbq-build.lock cmake -S "$here" -B "$out/cmake" -G Ninja \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
fi
if ! flock /tmp/vbq-build.lock cmake --build "$out/cmake" -j "$(nproc)" --target $(printf '%s_fuzz ' "${targets[@]}") \
  >"$out/build.log" 2>&1; then
  grep -E 'error|FAILED' "$out/build.log" | head -n 30
  echo "fuzz targets failed to build (log: $out/build.log)" >&2
  exit 1
fi
echo "built in $((SECONDS - start)) s"

# An older layout kept the macro engine's corpus at the top of corpus/.
mkdir -p "$out/corpus/macro"
find "$out/corpus" -maxdepth 1 -type f -exec mv -t "$out/corpus/macro" {} +
rm -f "$out/macro_fuzz"

rm -rf "$out/seeds"
python3 "$here/seeds.py" "$root" "$out/seeds"

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

per=$((secs / ${#targets[@]}))
((per >= 1)) || per=1
mkdir -p "$out/findings" "$out/logs"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/seeds/$t"
  max_len=8192
  [[ $t == macro ]] && max_len=4096
  log="$out/logs/$t.log"
  rc=0
  "$out/cmake/${t}_fuzz" -max_total_time="$per" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t-" "$out/corpus/$t" "$out/seeds/$t" >"$log" 2>&1 || rc=$?
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  added=$(awk '/stat::new_units_added/ {print $2}' "$log")
  if [[ $rc -ne 0 ]]; then
    failed+=("$t")
    echo "== $t: FAILED (exit $rc), log $log"
    grep -E 'check failed|runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|SUMMARY|Test unit written' "$log" |
      head -n 12 || tail -n 30 "$log"
  else
    echo "$t: ${runs:-?} runs in $per s, $(find "$out/corpus/$t" -type f | wc -l) in corpus (+${added:-0})"
  fi
done
echo "fuzzing took $((SECONDS - start)) s in all"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz findings in: ${failed[*]} (inputs in $out/findings)" >&2
  exit 1
fi
