#!/usr/bin/env bash
# Throw-away MariaDB server for the tests: loopback only, a free port, data
# in a temporary directory, a database "quorvel" with user quorvel.
#   mariadb.sh start DIR     start it; writes DIR/mariadb.env (KEY=value)
#   mariadb.sh stop DIR      stop it and remove its data
set -euo pipefail
cmd=$1 dir=$(mkdir -p "$2" && cd "$2" && pwd)
password=quorvel-test

case $cmd in
start)
  data=$(mktemp -d /tmp/quorvel-mariadb.XXXXXX)
  echo "$data" > "$dir/mariadb.path"
  user=$(id -un)
  [ "$(id -u)" = 0 ] && { user=mysql; chown mysql:mysql "$data"; }
  mariadb-install-db --no-defaults --datadir="$data/db" --user="$user" \
    --auth-root-authentication-method=normal --skip-test-db >"$data/install.log" 2>&1 || {
      cat "$data/install.log" >&2; exit 1; }
  port=
  for _ in $(seq 1 20); do
    p=$((20000 + RANDOM % 40000))
    rm -f "$data/mariadbd.sock"
    mariadbd --no-defaults --datadir="$data/db" --user="$user" --port="$p" --bind-address=127.0.0.1 \
      --socket="$data/mariadbd.sock" --pid-file="$data/mariadbd.pid" --log-error="$data/server.log" \
      --skip-log-bin --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 \
      --max-connections=1000 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      >/dev/null 2>&1 &
    for _ in $(seq 1 120); do
      if mariadb-admin --no-defaults --socket="$data/mariadbd.sock" -uroot ping >/dev/null 2>&1; then
        port=$p; break
      fi
      kill -0 $! 2>/dev/null || break
      sleep 0.25
    done
    [ -n "$port" ] && break
  done
  if [ -z "$port" ]; then
    echo "mariadb: could not start; log follows" >&2
    cat "$data/server.log" >&2 || true
    exit 1
  fi
  mariadb --no-defaults --socket="$data/mariadbd.sock" -uroot <<SQL
CREATE DATABASE quorvel CHARACTER SET utf8mb4;
CREATE USER 'quorvel'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER 'quorvel'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO 'quorvel'@'127.0.0.1';
GRANT ALL ON *.* TO 'quorvel'@'localhost';
SQL
  {
    echo "MYSQL_DSN=quorvel:$password@tcp(127.0.0.1:$port)/quorvel"
    echo "MYSQL_PORT=$port"
    echo "MYSQL_SOCKET=$data/mariadbd.sock"
    echo "ODBC_MYSQL_CONNSTR=Driver={MariaDB Unicode};Server=127.0.0.1;Port=$port;Database=quorvel;Uid=quorvel;Pwd=$password;"
  } > "$dir/mariadb.env"
  ;;
stop)
  [ -f "$dir/mariadb.path" ] || exit 0
  data=$(cat "$dir/mariadb.path")
  if [ -f "$data/mariadbd.pid" ]; then
    pid=$(cat "$data/mariadbd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$data" "$dir/mariadb.path" "$dir/mariadb.env"
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
