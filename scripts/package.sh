#!/usr/bin/env bash
# Builds the plugin in Release mode (its own tree, build-release/) and lays
# out dist/ the way the host installs a backend data source plugin:
#
#   dist/plugin.json                   the manifest; "executable" names the binary
#   dist/vantora-bigquery-datasource   the executable, stripped
#
# Copy dist/ into the host's plugin folder to install it. Builds take the
# shared build lock when flock is there, so do not run this under it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VBQ_RELEASE_BUILD_DIR:-$root/build-release}
dist=$root/dist
exe=vantora-bigquery-datasource

locked() {
  if command -v flock >/dev/null; then flock /tmp/vbq-build.lock "$@"; else "$@"; fi
}

locked cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVBQ_BUILD_TESTS=OFF -DVBQ_BUILD_BENCH=OFF >/dev/null
locked cmake --build "$build" --target "$exe"

rm -rf "$dist"
mkdir -p "$dist"
install -m 0755 "$build/src/$exe" "$dist/$exe"
strip --strip-all "$dist/$exe"

# The manifest repeats what the binary embeds, so the two cannot disagree.
info=$("$dist/$exe" -buildinfo)
field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$info"; }
time_ms=$(field time)
version=$(field version)
plugin_id=$(field pluginID)
[[ -n $time_ms && -n $version && -n $plugin_id ]] || { echo "unexpected build info: $info" >&2; exit 1; }
updated=$(date -u -d "@$((time_ms / 1000))" +%Y-%m-%d)

cat >"$dist/plugin.json" <<JSON
{
  "id": "$plugin_id",
  "type": "datasource",
  "name": "Google BigQuery",
  "backend": true,
  "executable": "$exe",
  "alerting": true,
  "info": {
    "description": "Google BigQuery data source",
    "version": "$version",
    "updated": "$updated",
    "build": { "time": $time_ms }
  }
}
JSON

echo "packaged $plugin_id $version in $dist:"
ls -l "$dist"
