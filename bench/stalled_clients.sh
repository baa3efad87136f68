#!/usr/bin/env bash
# The stalled-clients figure: the server under the usual descriptor limit
# of 1,024, 2,000 connections that stall (nothing sent, half a head, a body
# that stops) held against it for a while, and a new client logging in once
# a second meanwhile. Reports how long the new client waited for its answer,
# and the server's resident memory at the start, at the peak, and a while
# after the stalled connections are gone. Loopback only, bounded in time;
# every process it starts is ended by PID.
#
#   bash bench/stalled_clients.sh
#
# Settings (environment):
#   STALLED_CONNECTIONS=2000  stalled connections held
#   STALLED_HOLD=20           seconds they are held (the load peak)
#   STALLED_AFTER=60          seconds after the peak before memory is read again
#   STALLED_NOFILE=1024       the server's descriptor limit (soft and hard)
#   BENCH_BUILD_DIR=dir       build directory (default build-bench)
#   BENCH_SKIP_SETUP=0        1: no install, no build (use what is built)
# Targets: a new client answered within a second while the connections are
# held; memory back within 20 % of its start STALLED_AFTER seconds after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
BUILD=${BENCH_BUILD_DIR:-$root/build-bench}
CONNECTIONS=${STALLED_CONNECTIONS:-2000}
HOLD=${STALLED_HOLD:-20}
AFTER=${STALLED_AFTER:-60}
NOFILE=${STALLED_NOFILE:-1024}

log() { printf '[stalled %s] %s\n' "$(date +%T)" "$*" >&2; }

if [ "${BENCH_SKIP_SETUP:-0}" != 1 ]; then
  bash "$root/scripts/install-deps.sh" build
  log "building ($BUILD)"
  cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" \
    -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=ON >/dev/null
  ninja -C "$BUILD" -j2 quorvel bench_stalled_clients >/dev/null
fi

tmp=$(mktemp -d /tmp/quorvel-stalled.XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=
for _ in $(seq 1 100); do
  p=$((10000 + RANDOM % 20000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { log "no free port"; exit 1; }

cat >"$tmp/quorvel.ini" <<INI
[server]
db = sqlite
constr = $tmp/app.db
interface = 127.0.0.1
port = $port
lower_case_column = false
max_rows = 100
INI

# The server alone gets the low limit; the client needs a descriptor for
# each connection it holds.
( ulimit -n "$NOFILE" && exec "$BUILD/src/quorvel" -c "$tmp/quorvel.ini" ) >"$tmp/quorvel.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { log "the server did not start:"; cat "$tmp/quorvel.log" >&2; exit 1; }
  sleep 0.05
done
log "server $SERVER_PID on port $port, open files limited to $NOFILE; holding $CONNECTIONS stalled connections for ${HOLD}s"

ulimit -n "$(ulimit -Hn)"
"$BUILD/bench/stalled_clients" "$port" "$SERVER_PID" "$CONNECTIONS" "$HOLD" "$AFTER" | tee "$tmp/result"

wait_max=$(awk '$1 == "wait_max_ms" { print $2 }' "$tmp/result")
ratio=$(awk '$1 == "rss_after_ratio" { print $2 }' "$tmp/result")
failed=$(awk '$1 == "probes_failed" { print $2 }' "$tmp/result")
kill -0 "$SERVER_PID" 2>/dev/null || { log "the server died; its log:"; tail -n 20 "$tmp/quorvel.log" >&2; exit 1; }
log "server log lines: $(wc -l <"$tmp/quorvel.log")"
verdict=ok
[ "$failed" = 0 ] && [ "$wait_max" -ge 0 ] && [ "$wait_max" -le 1000 ] || verdict="MISSED (new client wait)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.2) }' || verdict="MISSED (memory after the peak)"
log "new client waited at most ${wait_max} ms; memory after/start ${ratio}: $verdict"
