# Sourced by the PostgreSQL scripts of the tests: where the server's programs
# are, running them as "postgres" when root (PostgreSQL refuses to run as
# root), and starting a throw-away server on a free loopback port.
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)

as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# start_on_port DATA PORT [OPTIONS]: starts the server of DATA on PORT, with
# further server options.
start_on_port() {
  as_pg "$bin/pg_ctl" -D "$1" -l "$1/server.log" -w -t 60 start \
    -o "-p $2 -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off ${3:-}" >/dev/null
}

# start_on_free_port DATA [OPTIONS]: tries random ports until the server
# starts and prints its port; otherwise prints its log and fails.
start_on_free_port() {
  local p
  for _ in $(seq 1 20); do
    p=$((20000 + RANDOM % 40000))
    if start_on_port "$1" "$p" "${2:-}" 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "postgres: could not start in $1; log follows" >&2
  cat "$1/server.log" >&2 || true
  return 1
}
