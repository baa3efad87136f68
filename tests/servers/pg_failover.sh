#!/usr/bin/env bash
# A PostgreSQL primary and a streaming standby on loopback, for the failover
# test: two servers "a" and "b" on free ports, trust authentication, data in
# temporary directories. "a" starts as the primary; "b" is made from it with
# pg_basebackup -R (streaming replication).
#   pg_failover.sh start DIR         both servers; writes DIR/pair.env:
#                                    PORT_A, PORT_B, PRIMARY (a or b)
#   pg_failover.sh stop-primary DIR MODE
#                                    stops the primary (pg_ctl -m MODE: fast
#                                    or immediate); it stays down
#   pg_failover.sh promote DIR       promotes the standby, waits until it takes
#                                    writes; it is the primary from then on
#   pg_failover.sh rejoin DIR        the stopped server, made anew from the
#                                    primary, runs as its standby
#   pg_failover.sh stop DIR          stops both and removes their data
# Every server is stopped through its own postmaster.pid (pg_ctl), never by name.
set -euo pipefail
cmd=$1 dir=$(mkdir -p "$2" && cd "$2" && pwd)
. "$(dirname "$0")/pg_lib.sh"
[ -n "$bin" ] || { echo "pg_failover: PostgreSQL is not installed" >&2; exit 1; }
# No Unix sockets: the copies pg_basebackup makes would trip over them.
options="-c unix_socket_directories= -c max_connections=100"

new_data_dir() {
  local data
  data=$(mktemp -d /tmp/quorvel-pgfo.XXXXXX)
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$data"
  chmod 700 "$data"
  echo "$data"
}

# Starts server $1 (a or b) on a free port.
start_new() {
  local port
  port=$(start_on_free_port "$(cat "$dir/$1.path")" "$options")
  echo "$port" > "$dir/$1.port"
}

# Makes server $1's data a streaming copy of the primary's.
copy_of_primary() {
  local name=$1 primary
  primary=$(cat "$dir/primary")
  as_pg "$bin/pg_basebackup" -h 127.0.0.1 -p "$(cat "$dir/$primary.port")" -U postgres \
    -D "$(cat "$dir/$name.path")" -R -X stream -c fast --no-sync
}

other() { [ "$1" = a ] && echo b || echo a; }

write_env() {
  {
    echo "PORT_A=$(cat "$dir/a.port")"
    echo "PORT_B=$(cat "$dir/b.port")"
    echo "PRIMARY=$(cat "$dir/primary")"
  } > "$dir/pair.env"
}

case $cmd in
start)
  bash "$0" stop "$dir"
  new_data_dir > "$dir/a.path"
  new_data_dir > "$dir/b.path"
  echo a > "$dir/primary"
  as_pg "$bin/initdb" -D "$(cat "$dir/a.path")" -U postgres --auth=trust --no-sync -E UTF8 --locale=C.UTF-8 >/dev/null
  start_new a
  as_pg "$bin/psql" -h 127.0.0.1 -p "$(cat "$dir/a.port")" -U postgres -d postgres -qAtc "CREATE DATABASE quorvel" >/dev/null
  copy_of_primary b
  start_new b
  write_env
  ;;
stop-primary)
  mode=${3:-fast}
  primary=$(cat "$dir/primary")
  as_pg "$bin/pg_ctl" -D "$(cat "$dir/$primary.path")" -m "$mode" -w -t 60 stop >/dev/null
  ;;
promote)
  standby=$(other "$(cat "$dir/primary")")
  as_pg "$bin/pg_ctl" -D "$(cat "$dir/$standby.path")" -w -t 60 promote >/dev/null
  echo "$standby" > "$dir/primary"
  write_env
  ;;
rejoin)
  standby=$(other "$(cat "$dir/primary")")
  data=$(cat "$dir/$standby.path")
  find "$data" -mindepth 1 -delete
  copy_of_primary "$standby"
  start_on_port "$data" "$(cat "$dir/$standby.port")" "$options"
  ;;
stop)
  for name in a b; do
    [ -f "$dir/$name.path" ] || continue
    data=$(cat "$dir/$name.path")
    if [ -f "$data/postmaster.pid" ]; then
      as_pg "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$data" "$dir/$name.path" "$dir/$name.port"
  done
  rm -f "$dir/primary" "$dir/pair.env"
  ;;
*) echo "usage: $0 start|stop-primary|promote|rejoin|stop DIR [MODE]" >&2; exit 2 ;;
esac
