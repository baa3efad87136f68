#!/usr/bin/env bash
# Starts the test database servers and joins their settings into
# DIR/servers.env, which the tests read. Servers left from an interrupted
# run are stopped first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
bash "$here/stop-all.sh" "$dir"
bash "$here/postgres.sh" start "$dir"
bash "$here/mariadb.sh" start "$dir"
cat "$dir/postgres.env" "$dir/mariadb.env" > "$dir/servers.env"
echo "test servers ready:"; sed 's/^/  /' "$dir/servers.env"
