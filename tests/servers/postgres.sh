#!/usr/bin/env bash
# Throw-away PostgreSQL server for the tests: loopback only, a free port,
# trust authentication, data in a temporary directory.
#   postgres.sh start DIR     start it; writes DIR/postgres.env (KEY=value)
#   postgres.sh restart DIR   stop and start it again on the same port
#   postgres.sh stop DIR      stop it and remove its data
# PG_MAX_CONNECTIONS (start, restart): its max_connections, 300 by default.
set -euo pipefail
cmd=$1 dir=$(mkdir -p "$2" && cd "$2" && pwd)
. "$(dirname "$0")/pg_lib.sh"
# Its Unix socket goes in the data directory.
limits="-c max_connections=${PG_MAX_CONNECTIONS:-300}"

case $cmd in
start)
  data=$(mktemp -d /tmp/quorvel-pg.XXXXXX)
  echo "$data" > "$dir/postgres.path"
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$data"
  as_pg "$bin/initdb" -D "$data" -U postgres --auth=trust --no-sync -E UTF8 --locale=C.UTF-8 >/dev/null
  port=$(start_on_free_port "$data" "-k $data $limits")
  echo "$port" > "$dir/postgres.port"
  as_pg "$bin/psql" -h 127.0.0.1 -p "$port" -U postgres -d postgres -qAtc "CREATE DATABASE quorvel" >/dev/null
  {
    echo "PG_CONNSTR=host=127.0.0.1 port=$port user=postgres dbname=quorvel"
    echo "PG_PORT=$port"
    echo "PG_BIN=$bin"
    echo "PG_RESTART=bash $(cd "$(dirname "$0")" && pwd)/postgres.sh restart $dir"
    echo "ODBC_PG_CONNSTR=Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=quorvel;Uid=postgres;Pwd=;"
  } > "$dir/postgres.env"
  ;;
restart)
  data=$(cat "$dir/postgres.path")
  as_pg "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null
  start_on_port "$data" "$(cat "$dir/postgres.port")" "-k $data $limits"
  ;;
stop)
  [ -f "$dir/postgres.path" ] || exit 0
  data=$(cat "$dir/postgres.path")
  if [ -f "$data/postmaster.pid" ]; then
    as_pg "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null || true
  fi
  rm -rf "$data" "$dir/postgres.path" "$dir/postgres.port" "$dir/postgres.env"
  ;;
*) echo "usage: $0 start|restart|stop DIR" >&2; exit 2 ;;
esac
