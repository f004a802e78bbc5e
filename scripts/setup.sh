#!/usr/bin/env bash
# Installs everything the build, the tests, the tools and the benchmarks need.
# Idempotent and non-interactive: safe to run on every test run.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libssl-dev libcurl4-openssl-dev libre2-dev libfmt-dev
  libsimdjson-dev nlohmann-json3-dev
  libflatbuffers-dev flatbuffers-compiler
  libbackward-cpp-dev libdw-dev
  libcpp-httplib-dev libsqlite3-dev
  liblz4-dev google-perftools libgoogle-perftools-dev
  curl dante-server stunnel4
  clang-16 libclang-rt-16-dev clang-tidy-16 clang-format-16
  prometheus
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from outside Debian's archive on some machines; a working
# node and npm on the PATH is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Independent peers for tests (test-only), kept in a folder git ignores.
if [[ ! -f tests/peers/node_modules/.installed ]] || [[ tests/peers/package.json -nt tests/peers/node_modules/.installed ]]; then
  echo "setup: installing npm test peers"
  (cd tests/peers && npm install --no-audit --no-fund --loglevel=error >/dev/null)
  touch tests/peers/node_modules/.installed
fi
echo "setup: ok"
