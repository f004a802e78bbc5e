#!/usr/bin/env bash
# Builds an optimised tree and prints every benchmark figure as a ratio
# measured in the same run (absolute times on shared machines mean little).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVBQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
"$dir/bench/startup_bench" "$dir/src/vantora-bigquery-datasource" "$dir/bench/vbq_trivial_print" "${RUNS:-15}"
"$dir/bench/json_bench"
NODE_PATH="$PWD/tests/peers/node_modules" "$dir/bench/arrow_bench" bench/arrow_node_bench.mjs "${RUNS:-15}"
"$dir/bench/instance_bench"
"$dir/bench/timeseries_bench"
"$dir/bench/rows_bench"
"$dir/bench/sql_bench"
"$dir/bench/httpclient_bench"
"$dir/bench/googleauth_bench"
"$dir/bench/macro_bench"
"$dir/bench/middleware_bench"
"$dir/bench/bigquery_parse_bench"
