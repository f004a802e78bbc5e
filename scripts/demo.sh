#!/usr/bin/env bash
# The main job on this machine: a BigQuery data source answering a dashboard.
#
# Starts the local Google-compatible endpoint (OAuth2 token endpoint,
# metadata server, BigQuery REST with sample datasets) with a service-account
# key generated for this run, then starts the plugin through the host
# simulator exactly as the host does and shows a health check, a table
# query, a time-series query with time macros, the same as multi-frame
# series, then the query editor's flow (projects, datasets, tables, a
# table's nested schema, a dry-run validation) and a data source restricted
# to its own projects plus one partner dataset refusing a query outside
# them. Every Google host points at the local endpoint: nothing leaves
# loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
# A tree of its own with only the three programs it runs: optimised, without
# debug records, tests or benchmarks, so the first panel comes soon.
source scripts/build_env.sh
cmake -S . -B build-demo -G Ninja "${vbq_cmake_launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVBQ_BUILD_TESTS=OFF -DVBQ_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target vantora-bigquery-datasource vantora-hostsim vantora-google-endpoint >/dev/null

work=$(mktemp -d)
endpoint_pid=
cleanup() {
  [[ -n "$endpoint_pid" ]] && kill "$endpoint_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

email=dashboards@demo-proj.iam.gserviceaccount.com
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/key.pub"
build-demo/tools/google_endpoint/vantora-google-endpoint --public-key "$work/key.pub" --service-account "$email" \
  --project-id demo-proj --project demo-proj --project analytics-proj --bigquery-page-bytes 16384 \
  >"$work/endpoint.log" 2>&1 &
endpoint_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/endpoint.log" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/endpoint.log")
[[ -n "$url" ]] || { cat "$work/endpoint.log" >&2; exit 1; }
storage=$(sed -n 's/.*storage on \(http[^ ]*\).*/\1/p' "$work/endpoint.log")

# The data source as the host stores it: settings, and the key as a secret.
cat >"$work/settings.json" <<EOF
{"name":"BigQuery (demo)","uid":"demo-bigquery","id":1,
 "jsonData":{"authenticationType":"jwt","clientEmail":"$email","defaultProject":"demo-proj",
             "tokenUri":"$url/token","processingLocation":"US"}}
EOF
python3 -c 'import json,sys; print(json.dumps({"privateKey": open(sys.argv[1]).read()}))' "$work/key.pem" \
  >"$work/secure.json"

cat >"$work/table.json" <<'EOF'
{"refId":"table","format":1,"rawSql":"SELECT host, metric, ROUND(AVG(value), 2) AS avg_value, COUNT(*) AS samples FROM monitoring.metrics WHERE $__timeFilter(ts) GROUP BY host, metric ORDER BY host"}
EOF
series_sql='SELECT $__timeGroup(ts, 30m) AS time, host, ROUND(AVG(value), 1) AS cpu FROM monitoring.metrics WHERE $__timeFilter(ts) GROUP BY 1, 2 ORDER BY 1'
printf '{"refId":"series","format":0,"rawSql":"%s"}\n' "$series_sql" >"$work/series.json"
printf '{"refId":"multi","format":4,"rawSql":"%s"}\n' "$series_sql" >"$work/multi.json"
# Raw samples with enableStorageAPI: more than one result page, so the rest
# is read through the Storage Read API.
cat >"$work/storage.json" <<'EOF'
{"refId":"raw","format":1,"rawSql":"SELECT ts, host, metric, value FROM monitoring.metrics WHERE $__timeFilter(ts) ORDER BY ts, host","connectionArgs":{"enableStorageAPI":true}}
EOF

# The query being edited, validated by a dry run with its macros expanded.
printf '%s' 'SELECT $__timeGroup(ts, 30m) AS time, host, AVG(value) AS cpu FROM monitoring.metrics WHERE $__timeFilter(ts) GROUP BY 1, 2' \
  >"$work/edited.sql"

# The same account, restricted to the projects it can list plus one
# partner dataset: the shared rates run, the partner's internal costs not.
sed -e 's/"uid":"demo-bigquery","id":1/"uid":"demo-bigquery-restricted","id":2/' \
  -e 's/"processingLocation":"US"/"processingLocation":"US","restrictToAccessibleDatasets":true,"additionalAllowedDatasets":"partner-proj.shared"/' \
  "$work/settings.json" >"$work/restricted.json"
cat >"$work/partner.json" <<'EOF'
[{"refId":"shared","format":1,"rawSql":"SELECT currency, rate FROM `partner-proj.shared.rates` ORDER BY currency"},
 {"refId":"internal","format":1,"rawSql":"SELECT team, amount FROM `partner-proj.internal.costs`"}]
EOF

range=(--from 2024-01-01T00:00:00Z --to 2024-01-01T03:00:00Z)
build-demo/tools/hostsim/vantora-hostsim --plugin build-demo/src/vantora-bigquery-datasource --mtls \
  --env "VBQ_GOOGLE_API_ENDPOINT=$url" --env "GCE_METADATA_HOST=${url#http://}" \
  --env "VBQ_STORAGE_API_ENDPOINT=$storage" \
  health \
  checkhealth --settings "$work/settings.json" --secure "$work/secure.json" --format json "${range[@]}" \
  query --query "$work/table.json" \
  query --query "$work/series.json" \
  query --query "$work/multi.json" \
  query --query "$work/storage.json" \
  projects \
  datasets --project demo-proj \
  tables --project demo-proj --dataset monitoring \
  schema --project demo-proj --dataset monitoring --table metrics \
  validate --project demo-proj --sql "$work/edited.sql" \
  query --settings "$work/restricted.json" --query "$work/partner.json" \
  shutdown "$@" 2>"$work/plugin.log" || {
  echo "the demo failed; the plugin's log follows" >&2
  cat "$work/plugin.log" >&2
  exit 1
}
if grep -q '"usingStorageAPI":true' "$work/plugin.log"; then
  echo "panel raw (enableStorageAPI): larger than its first result page, read through the Storage Read API"
else
  echo "panel raw (enableStorageAPI): read through the REST result pages"
fi
