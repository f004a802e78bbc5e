#!/usr/bin/env bash
# The main job on this machine: starts the plugin the way the host does
# (through the host simulator) and shows the handshake, the health check and
# the metrics. Everything stays on loopback and a Unix socket.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target vantora-bigquery-datasource vantora-hostsim >/dev/null
exec build/tools/hostsim/vantora-hostsim --plugin build/src/vantora-bigquery-datasource --mtls \
  health checkhealth metrics shutdown "$@"
