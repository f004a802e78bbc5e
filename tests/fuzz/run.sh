#!/usr/bin/env bash
# Builds the macro engine fuzz target with clang (libFuzzer + ASan) and runs
# it for a bounded time: run.sh [seconds] [build dir].
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs=${1:-30}
out=${2:-"$root/build-fuzz"}
mkdir -p "$out/corpus"
bin="$out/macro_fuzz"
srcs=("$here/macro_fuzz.cc" "$root/src/sql/macro_engine.cc" "$root/src/sql/interval.cc"
      "$root/src/base/error.cc" "$root/src/base/strings.cc")
if [[ ! -x "$bin" ]] || [[ -n "$(find "${srcs[@]}" "$root/src/sql/macro_engine.h" "$root/src/sql/interval.h" -newer "$bin")" ]]; then
  # clang 16 implements what the library's std::expected needs but still
  # reports the older concepts level, which hides <expected> from it.
  clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" "${srcs[@]}" -lfmt -o "$bin"
fi
# Seeds: the shapes the engine must handle.
printf '\x03\x00SELECT $__timeFilter(ts) -- c\n/*a='"'"'b'"'"'*/;' >"$out/corpus/seed1"
printf '\xa7\x00SELECT $__timeGroup(coalesce(a, b), '"'"'5m'"'"') # x\n`a--b`' >"$out/corpus/seed2"
printf '\xff\x01$q$ -- $__x $q$ [a]]] /* /* */ */ $__echo($__echo($__interval))' >"$out/corpus/seed3"
"$bin" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$out/corpus" 2>&1 | tail -n 12
