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
  sqlite3 var/demo.db <<'SQL'
CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, balance REAL, joined TEXT);
INSERT INTO customer VALUES
  (1, 'Smith & Sons', 'Leeds', 1250.5, '2019-03-01'),
  (2, 'Okafor Trading', 'Lagos', 0, '2020-11-15'),
  (3, 'Lindqvist AB', 'Uppsala', 98000, '2021-06-30'),
  (4, 'Tanaka Shoji', NULL, 1000000, '2023-01-09');
SQL
  echo "created var/demo.db with the sample table customer"
fi
exec build-release/src/quorvel -c examples/demo.ini
