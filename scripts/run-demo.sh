#!/usr/bin/env bash
# Installs what is missing, builds quorvel in release mode and serves the
# embedded SQLite demo database on http://127.0.0.1:8080/ (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
cmake --build build-release --target quorvel
mkdir -p var
if [ ! -f var/demo.db ]; then
  sqlite3 var/demo.db < examples/demo.sql
  echo "created var/demo.db with the sample table customer"
fi
exec build-release/src/quorvel -c examples/demo.ini
