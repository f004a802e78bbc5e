#!/usr/bin/env bash
# Packages a clean clone of the committed tree (scripts/package.sh, a whole
# Release build: about ten minutes on two cores) and runs the handshake and
# standalone end-to-end tests against the packaged executable. Not part of
# ctest for its length. The clone is removed when the tests pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/vbq-package-check-XXXXXX)
git clone -q "$root" "$work/clone"
bash "$work/clone/scripts/package.sh"

dist=$work/clone/dist
echo "== shared libraries the packaged executable needs"
readelf -d "$dist/vantora-bigquery-datasource" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'

echo "== end-to-end tests against $dist"
if VBQ_PLUGIN_BIN=$dist/vantora-bigquery-datasource VBQ_PACKAGE_DIST=$dist \
  NODE_PATH=$root/tests/peers/node_modules \
  node --test "$work/clone/tests/e2e/handshake.test.js" "$work/clone/tests/e2e/standalone.test.js"; then
  rm -rf "$work"
  echo "package check passed"
else
  echo "package check failed; the package stays in $dist" >&2
  exit 1
fi
