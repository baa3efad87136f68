# Helpers shared by the bench scripts (run.sh, many_clients.sh); sourced, not
# run. The caller sets `tmp` (its temporary directory), `QUORVEL` (the server
# binary) and an array PIDS of the processes it started, which its EXIT trap
# ends by PID.

log() { printf '[bench %s] %s\n' "$(date +%T)" "$*" >&2; }

# bench_setup TARGET...: unless BENCH_SKIP_SETUP=1, installs what building
# needs and builds TARGET... into $BUILD (Release, or BENCH_BUILD_TYPE); the
# caller sets `root` (the repository) and `BUILD`.
bench_setup() {
  [ "${BENCH_SKIP_SETUP:-0}" = 1 ] && return 0
  bash "$root/scripts/install-deps.sh" build
  log "building ($BUILD)"
  cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" \
    -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=ON >/dev/null
  ninja -C "$BUILD" -j2 "$@" >/dev/null
}

forget_pid() {
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

# free_port VAR: sets VAR to a free loopback port. Below the ephemeral range:
# a port from within it may be taken by a client connection of this very run
# (pgbench, loadgen, the server's own database connections) by the time a
# server is started on it, minutes after it was picked. Not in a subshell,
# so that the ports handed out are remembered.
USED_PORTS=" "
free_port() {
  local p low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  [ "$low" -gt 11024 ] 2>/dev/null || low=32768
  for _ in $(seq 1 100); do
    p=$((10000 + RANDOM % (low - 10000)))
    [[ $USED_PORTS == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      USED_PORTS+="$p "
      printf -v "$1" '%s' "$p"
      return 0
    fi
  done
  return 1
}

# Waits until something accepts on the port, for at most 10 s; fails early
# when the process $2 has ended.
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null && return 1
    sleep 0.05
  done
  return 1
}

# The value of key $1 in a line of key=value figures $2.
field() { sed -n "s/.*\\b$1=\\([-0-9.e+]*\\).*/\\1/p" <<<"$2" | head -n 1; }

# Starts quorvel with the ini $1, listening on $2; sets QV_PID (empty on
# failure). Its output goes to $tmp/quorvel.log.
QV_PID=
start_quorvel() {
  QV_PID=
  [ -x "$QUORVEL" ] || return 1
  "$QUORVEL" -c "$1" >>"$tmp/quorvel.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  if wait_port "$2" "$pid"; then QV_PID=$pid; return 0; fi
  log "quorvel did not start on port $2; its log:"
  tail -n 5 "$tmp/quorvel.log" >&2 || true
  stop_pid "$pid"
  return 1
}

# The connection strings of the tests' throw-away MariaDB started into $1
# (tests/servers/mariadb.sh): sets MY_PORT, MY_USER, MY_PASSWORD, MY_DSN.
read_mariadb_env() {
  MY_PORT=$(sed -n 's/^MYSQL_PORT=//p' "$1/mariadb.env")
  MY_DSN=$(sed -n 's/^MYSQL_DSN=//p' "$1/mariadb.env")
  MY_USER=${MY_DSN%%:*}
  MY_PASSWORD=${MY_DSN#*:}
  MY_PASSWORD=${MY_PASSWORD%%@*}
}

# The value of key $1 in a line of key=value figures $2, any text up to a blank.
word() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2" | head -n 1; }
