#!/usr/bin/env bash
# Installs what is missing, builds quorvel and its tests, and runs every test
# through CTest. CTest starts throw-away PostgreSQL and MariaDB servers on
# loopback for the integration tests and removes them afterwards.
#   QUORVEL_BUILD_DIR  build directory (default: build)
#   QUORVEL_SANITIZE=1 build with AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
build=${QUORVEL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_SANITIZE="$([ "${QUORVEL_SANITIZE:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
cmake --build "$build"
export QUORVEL_REQUIRE_SERVERS=1
cd "$build" && ctest --output-on-failure -j2 --timeout 900
