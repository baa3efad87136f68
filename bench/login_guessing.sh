#!/usr/bin/env bash
# Password guessing with the default settings: a SQLite database with a
# password table, the server on loopback, and bench/login_guessing guessing
# from 127.0.0.1 on several connections for 30 s while a client bound to
# 127.0.0.2 logs in once a second and, halfway through, the guesser sends
# the right password. Once against the password table (auth_table_name),
# once against HTTP Basic credentials. Reports the guesser's answers per
# second after its first 20 failures, the other address's login times and
# whether the right password worked. Loopback only, bounded in time; every
# process it starts is ended by PID.
#
#   bash bench/login_guessing.sh
#
# Settings (environment):
#   GUESS_SECONDS=30        seconds of guessing per mode
#   GUESS_CONNECTIONS=4     the guesser's connections
#   GUESS_MODES="table basic"
#   BENCH_BUILD_DIR=dir     build directory (default build-bench)
#   BENCH_SKIP_SETUP=0      1: no install, no build (use what is built)
# Targets: at most 10 answers per second after the first 20 failures; the
# other address logged in within 100 ms every time; the right password works.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
BUILD=${BENCH_BUILD_DIR:-$root/build-bench}
QUORVEL=$BUILD/src/quorvel
PIDS=()
tmp=$(mktemp -d /tmp/quorvel-guessing.XXXXXX)
# shellcheck source=bench/common.sh
source "$here/common.sh"
cleanup() {
  local p
  for p in "${PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bench_setup quorvel bench_login_guessing

SECONDS_EACH=${GUESS_SECONDS:-30}
CONNECTIONS=${GUESS_CONNECTIONS:-4}
MODES=${GUESS_MODES:-table basic}

python3 - "$tmp/app.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE users (uid VARCHAR(50), pwd VARCHAR(50))")
db.execute("INSERT INTO users VALUES ('alice', 'secret')")
db.commit()
PY

verdict=ok
for mode in $MODES; do
  free_port port || { log "no free port"; exit 1; }
  {
    printf '[server]\ndb = sqlite\nconstr = %s\ninterface = 127.0.0.1\nport = %s\n' "$tmp/app.db" "$port"
    printf 'lower_case_column = false\nmax_rows = 100\n'
    # The throttle's settings are left at their defaults.
    if [ "$mode" = table ]; then
      printf 'auth_table_name = users\n'
    else
      printf '[basic_auth]\nuid = soap-user\npwd = secret\n'
    fi
  } >"$tmp/$mode.ini"
  start_quorvel "$tmp/$mode.ini" "$port" || exit 1
  log "$mode: quorvel $QV_PID on port $port; guessing for ${SECONDS_EACH}s on $CONNECTIONS connections"
  "$BUILD/bench/login_guessing" --port "$port" --mode "$mode" --connections "$CONNECTIONS" \
    --seconds "$SECONDS_EACH" --free 20 \
    --auth-wrong "Basic $(printf 'soap-user:wrong' | base64)" \
    --auth-right "Basic $(printf 'soap-user:secret' | base64)" | tee "$tmp/$mode.out"
  grep -h "login throttle:" "$tmp/quorvel.log" | sed 's/^/  log: /' | tail -n 2
  stop_pid "$QV_PID"
  : >"$tmp/quorvel.log"

  out=$(cat "$tmp/$mode.out")
  rate=$(awk '$1 == "answers_per_second_after_limit" { print $2 }' <<<"$out")
  busiest=$(awk '$1 == "busiest_second_after_limit" { print $2 }' <<<"$out")
  other_max=$(awk '$1 == "other_address_login_ms_max" { print $2 }' <<<"$out")
  other_failed=$(awk '$1 == "other_address_failed" { print $2 }' <<<"$out")
  right=$(awk '$1 == "right_password" { print $2 }' <<<"$out")
  line="$mode: ${rate:-?} answers/s after the first 20 failures (busiest second ${busiest:-?}),"
  line+=" 127.0.0.2 logged in within ${other_max:-?} ms at most, right password ${right:-?}"
  ok=1
  awk -v r="${rate:-999}" -v b="${busiest:-999}" 'BEGIN { exit !(r <= 10 && b <= 10) }' || ok=0
  awk -v m="${other_max:-9999}" 'BEGIN { exit !(m < 100) }' || ok=0
  [ "${other_failed:-1}" = 0 ] && [ "$right" = worked ] || ok=0
  if [ "$ok" = 1 ]; then log "$line: ok"; else log "$line: MISSED"; verdict=MISSED; fi
done
log "verdict: $verdict"
