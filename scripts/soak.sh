#!/usr/bin/env bash
# Load and soak run (not part of CI): the plugin started as the host starts
# it, against the local Google endpoint on loopback.
#
#   scripts/soak.sh [N concurrent] [S seconds]      # defaults: 20, 300
#
# N concurrent QueryData calls for S seconds (table and time-series queries
# over monitoring.metrics), then hundreds of data source instances created
# and replaced, an idle pause, and 1,000 data sources in a plugin held to a
# 1,024 soft descriptor limit. Prints throughput, errors, p50/p99 latency
# and the plugin's VmRSS, threads, descriptors and TCP connections at the
# start, after the first minute of load, at the end of load, after the
# instances and after the idle pause. Exits 1 when any call failed.
#
# Idle connections close after the data source's idle time-out (90 s unless
# configured): an idle pause longer than that (SOAK_IDLE_S=100) shows them gone.
#
# Quick run: SOAK_IDLE_S=20 SOAK_FIRST_SAMPLE_S=15 scripts/soak.sh 20 30
# Other knobs: SOAK_INSTANCES (300), SOAK_MANY (1000), SOAK_MANY_NOFILE (1024),
# SOAK_MANY_CONCURRENCY (N); SOAK_NO_BUILD=1 skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."

n=${1:-20}
seconds=${2:-300}
[[ "$n" =~ ^[1-9][0-9]*$ && "$seconds" =~ ^[1-9][0-9]*$ ]] || {
  echo "usage: $0 [N concurrent] [S seconds]" >&2
  exit 2
}

if [[ -z "${SOAK_NO_BUILD:-}" ]]; then
  # The machine is shared: one build at a time.
  flock /tmp/vbq-build.lock cmake --build build --target vantora-bigquery-datasource vantora-google-endpoint >/dev/null
fi

# The endpoint and the load plugin get the hard descriptor limit, so that
# only the many-data-sources step runs under the soft limit it sets.
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true

export NODE_PATH=tests/peers/node_modules
export VBQ_PLUGIN_BIN=build/src/vantora-bigquery-datasource
export VBQ_GOOGLE_ENDPOINT_BIN=build/tools/google_endpoint/vantora-google-endpoint
exec node scripts/soak/soak.js "$n" "$seconds"
