#!/usr/bin/env bash
# Builds an optimised tree and prints every benchmark figure as a ratio
# measured in the same run (absolute times on shared machines mean little).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
source scripts/build_env.sh
cmake -S . -B "$dir" -G Ninja "${vbq_cmake_launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DVBQ_BUILD_TESTS=OFF >/dev/null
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
"$dir/bench/tracing_bench" 2>/dev/null
"$dir/bench/bigquery_parse_bench"
"$dir/bench/arrow_read_bench"
"$dir/bench/plain_column_bench"
"$dir/bench/restriction_bench"
"$dir/bench/jobs_bench"
"$dir/bench/profiling_bench"
# The large-result read runs against the local endpoint as its own process.
tmp=$(mktemp -d)
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/key.pem" 2>/dev/null
openssl pkey -in "$tmp/key.pem" -pubout -out "$tmp/key.pub"
"$dir/tools/google_endpoint/vantora-google-endpoint" --public-key "$tmp/key.pub" --project-id demo-proj >"$tmp/endpoint.log" 2>&1 &
endpoint_pid=$!
for _ in $(seq 50); do grep -q 'listening on' "$tmp/endpoint.log" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$tmp/endpoint.log")
NODE_PATH="$PWD/tests/peers/node_modules" "$dir/bench/bigquery_client_bench" "$url" bench/bigquery_client_node.mjs "${BQ_ROWS:-1000000}" || true
"$dir/bench/e2e_bench" "$url" "$dir/src/vantora-bigquery-datasource" "${BQ_ROWS:-1000000}" 2>/dev/null || true
"$dir/bench/tracing_query_bench" "$url" "$dir/src/vantora-bigquery-datasource" 2>/dev/null || true
storage=$(sed -n 's/.*storage on \(http[^ ]*\).*/\1/p' "$tmp/endpoint.log")
"$dir/bench/storage_bench" "$url" "$storage" "$dir/src/vantora-bigquery-datasource" "${BQ_ROWS:-1000000}" 2>/dev/null || true
kill "$endpoint_pid"; rm -rf "$tmp"
