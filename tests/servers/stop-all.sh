#!/usr/bin/env bash
# Stops the test database servers that start-all.sh started and removes
# their data.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
rm -f "$dir/servers.env"
bash "$here/postgres.sh" stop "$dir"
bash "$here/mariadb.sh" stop "$dir"
exit 0
