#!/usr/bin/env bash
# The many-clients checks of quorvel, each on a throw-away database of its own
# (loopback only, bounded in time):
#
#   bash bench/many_clients.sh postgres|mariadb [many] [dbidle]
#
# many    The database allows max_connections = 100; the server runs with
#         pool = shared, max_db_connections = 80 and an authentication table.
#         loadgen --mode many logs in 10,000 sessions, then 1,000 keep-alive
#         clients walk over all of them for 20 s (statements, small
#         QueryRows, Query/Fetch/EndQuery, short transactions that insert
#         rows and commit or roll back), then log every session out, a
#         quarter of them in the middle of a transaction with an open cursor.
#         Meanwhile dbwatch samples, five times a second on a connection of
#         its own, the server's connections as the database lists them and
#         the server's thread count, and an ordinary database client (psql,
#         mariadb) logs in once a second as another user. Checked: no failed
#         reply; never more than 80 server connections; every probe login
#         worked; the table holds every committed row and no other; the
#         server's threads stayed under MANY_THREADS_LIMIT; after the Logouts
#         none of the server's connections is in a transaction or busy.
# dbidle  The server runs with pool = session and db_idle_timeout = 2; 300
#         sessions run one statement each and stay logged in; dbwatch counts
#         the server's connections until none is left. Checked: none left
#         within IDLE_LIMIT_S seconds.
#
# Prints one line per check, "check=NAME db=DB verdict=pass|fail
# [failed=what,...]" and its figures as key=value; exits 0 when every check
# passed. Every process it starts is ended by PID when it exits.
#
# Settings (environment), defaults in brackets:
#   MANY_SESSIONS [10000]  MANY_CLIENTS [1000]  MANY_SECONDS [20]
#   MANY_DB_MAX [100]      the database's max_connections
#   MANY_POOL [shared]     MANY_POOL_MAX [80]: the server's pool and max_db_connections
#   MANY_THREADS_LIMIT [MANY_CLIENTS / 10]
#   IDLE_SESSIONS [300]    IDLE_TIMEOUT [2]    IDLE_LIMIT_S [IDLE_TIMEOUT + 5]
#   BENCH_BUILD_DIR [build-bench], BENCH_SKIP_SETUP [0]: as for run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/common.sh"

db=${1:-}
shift || true
[[ $db == postgres || $db == mariadb ]] && [ $# -gt 0 ] || {
  echo "usage: $0 postgres|mariadb [many] [dbidle]" >&2
  exit 2
}

SESSIONS=${MANY_SESSIONS:-10000}
CLIENTS=${MANY_CLIENTS:-1000}
SECONDS_RUN=${MANY_SECONDS:-20}
DB_MAX=${MANY_DB_MAX:-100}
POOL=${MANY_POOL:-shared}
POOL_MAX=${MANY_POOL_MAX:-80}
THREADS_LIMIT=${MANY_THREADS_LIMIT:-$((CLIENTS / 10))}
IDLE_SESSIONS=${IDLE_SESSIONS:-300}
IDLE_TIMEOUT=${IDLE_TIMEOUT:-2}
IDLE_LIMIT_S=${IDLE_LIMIT_S:-$((IDLE_TIMEOUT + 5))}
BUILD=${BENCH_BUILD_DIR:-$root/build-bench}

if [ "${BENCH_SKIP_SETUP:-0}" != 1 ]; then
  bash "$root/scripts/install-deps.sh" bench
  cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" \
    -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=ON >/dev/null
  ninja -C "$BUILD" -j2 quorvel bench_loadgen bench_dbwatch >/dev/null
fi
QUORVEL=$BUILD/src/quorvel
LOADGEN=$BUILD/bench/loadgen
DBWATCH=$BUILD/bench/dbwatch

# A thousand clients, each end of their connections in this machine, and the
# server's database sockets: well over the usual 1024 descriptors.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/quorvel-many.XXXXXX)
chmod 755 "$tmp"
PIDS=()
dbdir=$tmp/db
cleanup() {
  local pid
  touch "$tmp/stop"
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$root/tests/servers/$db.sh" stop "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the database: the server's own user, an ordinary user for the probe,
# the tables ----------------------------------------------------------------
SERVER_USER=qvserver
SERVER_PW=qvserver-bench
PROBE_USER=operator
PROBE_PW=operator-bench
log "starting $db"
bash "$root/tests/servers/$db.sh" start "$dbdir" >/dev/null
TABLES_SQL="CREATE TABLE many_rows (id BIGINT PRIMARY KEY, client INT NOT NULL);
  CREATE TABLE small (id INT PRIMARY KEY, name VARCHAR(20));
  INSERT INTO small VALUES (1,'one'),(2,'two'),(3,'three'),(4,'four'),(5,'five'),(6,'six'),(7,'seven'),
    (8,'eight'),(9,'nine'),(10,'ten');
  CREATE TABLE qv_users (uid VARCHAR(20), pwd VARCHAR(20));
  INSERT INTO qv_users VALUES ('bench', 'bench');"
SMALL_SQL="SELECT id, name FROM small ORDER BY id"
SMALL_ROWS=10
if [ "$db" = postgres ]; then
  PG_PORT=$(sed -n 's/^PG_PORT=//p' "$dbdir/postgres.env")
  ADMIN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=quorvel"
  admin() { psql "$ADMIN" -qAt -v ON_ERROR_STOP=1 "$@"; }
  admin -c "CREATE ROLE $SERVER_USER LOGIN; CREATE ROLE $PROBE_USER LOGIN; $TABLES_SQL
    GRANT ALL ON ALL TABLES IN SCHEMA public TO $SERVER_USER; GRANT SELECT ON small TO $PROBE_USER;" >/dev/null
  set_max_connections() {
    PG_MAX_CONNECTIONS=$1 bash "$root/tests/servers/postgres.sh" restart "$dbdir" >/dev/null
  }
  DRIVER=postgres
  CONSTR="host=127.0.0.1 port=$PG_PORT user=$SERVER_USER dbname=quorvel"
  WATCH=(--driver postgres --conninfo "$ADMIN")
  # The server's connections; those in a transaction; those not idle.
  CONNS_SQL="SELECT count(*), count(*) FILTER (WHERE state LIKE 'idle in transaction%'),
    count(*) FILTER (WHERE state IS DISTINCT FROM 'idle') FROM pg_stat_activity
    WHERE usename = '$SERVER_USER' AND datname = 'quorvel'"
  PROBE=(psql "host=127.0.0.1 port=$PG_PORT user=$PROBE_USER dbname=quorvel" -qAt -c 'SELECT count(*) FROM small')
  table_ids() { admin -c "SELECT id FROM many_rows"; }
else
  read_mariadb_env "$dbdir"
  MY_SOCKET=$(sed -n 's/^MYSQL_SOCKET=//p' "$dbdir/mariadb.env")
  admin() { mariadb --no-defaults --socket="$MY_SOCKET" -uroot -N -B quorvel "$@"; }
  admin -e "CREATE USER '$SERVER_USER'@'127.0.0.1' IDENTIFIED BY '$SERVER_PW';
    GRANT ALL ON quorvel.* TO '$SERVER_USER'@'127.0.0.1';
    CREATE USER '$PROBE_USER'@'127.0.0.1' IDENTIFIED BY '$PROBE_PW';
    GRANT SELECT ON quorvel.* TO '$PROBE_USER'@'127.0.0.1'; $TABLES_SQL"
  set_max_connections() { admin -e "SET GLOBAL max_connections = $1"; }
  DRIVER=mysql
  CONSTR="$SERVER_USER:$SERVER_PW@tcp(127.0.0.1:$MY_PORT)/quorvel"
  WATCH=(--driver mysql --port "$MY_PORT" --user "$MY_USER" --password "$MY_PASSWORD" --database quorvel)
  # The same three counts; a connection is in a transaction when InnoDB lists
  # one for its thread.
  CONNS_SQL="SELECT (SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '$SERVER_USER'),
    (SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p
       ON p.ID = t.trx_mysql_thread_id WHERE p.USER = '$SERVER_USER'),
    (SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '$SERVER_USER' AND COMMAND <> 'Sleep')"
  PROBE=(mariadb --no-defaults -h 127.0.0.1 -P "$MY_PORT" -u "$PROBE_USER" -p"$PROBE_PW" -N -B quorvel
    -e 'SELECT COUNT(*) FROM small')
  table_ids() { admin -e "SELECT id FROM many_rows"; }
fi

write_ini() {  # file port extra-lines
  {
    echo "[server]"
    echo "db = $DRIVER"
    echo "constr = \`$CONSTR\`"
    echo "interface = 127.0.0.1"
    echo "port = $2"
    echo "lower_case_column = false"
    echo "max_rows = 0"
    echo "verbose = false"
    printf '%s\n' "$3"
  } >"$1"
}

# Logs in as an ordinary database user once a second until $tmp/stop
# exists (15 minutes at most): "milliseconds status" per line in $1.
probe_loop() {
  local t0 ms rc
  for _ in $(seq 1 900); do
    [ -e "$tmp/stop" ] && return 0
    t0=$(date +%s%N)
    rc=0
    timeout 10 "${PROBE[@]}" >/dev/null 2>>"$tmp/probe.err" || rc=$?
    ms=$((($(date +%s%N) - t0) / 1000000))
    echo "$ms $rc" >>"$1"
    sleep "$(awk -v ms="$ms" 'BEGIN { s = (1000 - ms) / 1000; print (s > 0 ? s : 0) }')"
  done
}

VERDICT_ALL=0
report() {  # check failed-list figures...
  local check=$1 failed=$2
  shift 2
  if [ -n "$failed" ]; then
    VERDICT_ALL=1
    echo "check=$check db=$db verdict=fail failed=${failed#,} $*"
  else
    echo "check=$check db=$db verdict=pass $*"
  fi
}

# ---- many ----------------------------------------------------------------------
check_many() {
  log "many: max_connections = $DB_MAX, pool = $POOL, max_db_connections = $POOL_MAX"
  set_max_connections "$DB_MAX"
  local port ini out line failed= pid watch probe_pid
  free_port port
  ini=$tmp/many.ini
  write_ini "$ini" "$port" "pool = $POOL
max_db_connections = $POOL_MAX
auth_table_name = qv_users"
  start_quorvel "$ini" "$port" || { report many ",no server"; return; }
  pid=$QV_PID
  rm -f "$tmp/stop"
  : >"$tmp/probe.txt"
  probe_loop "$tmp/probe.txt" &
  probe_pid=$!
  PIDS+=("$probe_pid")
  "$DBWATCH" "${WATCH[@]}" --sql "$CONNS_SQL" --names conns,in_tx,busy --interval-ms 200 --pid "$pid" \
    --seconds 900 --trace "$tmp/watch.txt" >"$tmp/watch.out" 2>>"$tmp/watch.err" &
  watch=$!
  PIDS+=("$watch")

  : >"$tmp/committed.txt"
  : >"$tmp/committed.txt.uncertain"
  out=$("$LOADGEN" --mode many --port "$port" --threads 2 --sessions "$SESSIONS" --connections "$CLIENTS" \
    --seconds "$SECONDS_RUN" --grace 120 --sql "$SMALL_SQL" --rows "$SMALL_ROWS" --table many_rows \
    --committed "$tmp/committed.txt" 2>"$tmp/loadgen.err") || true
  line=$(grep '^mode=many' <<<"$out" || true)
  sed 's/^/  /' "$tmp/loadgen.err" >&2 || true

  # After the Logouts: give the server a moment, then what the database sees.
  sleep 1
  local after
  after=$("$DBWATCH" "${WATCH[@]}" --sql "$CONNS_SQL" --names conns,in_tx,busy --seconds 0.1 2>>"$tmp/watch.err" || true)
  touch "$tmp/stop"
  stop_pid "$watch"
  wait "$probe_pid" 2>/dev/null || true
  forget_pid "$probe_pid"
  stop_pid "$pid"
  local w
  w=$(cat "$tmp/watch.out" 2>/dev/null || true)

  # Rows: the table against what the clients committed (ids whose outcome a
  # failed reply left unknown may be either way).
  local committed=0 missing=0 extra=0 table_rows=0
  if [ -n "$line" ]; then
    sort "$tmp/committed.txt" >"$tmp/committed.sorted"
    sort "$tmp/committed.txt" "$tmp/committed.txt.uncertain" 2>/dev/null >"$tmp/maybe.sorted" || true
    table_ids | sort >"$tmp/table.sorted"
    committed=$(wc -l <"$tmp/committed.sorted")
    table_rows=$(wc -l <"$tmp/table.sorted")
    missing=$(comm -23 "$tmp/committed.sorted" "$tmp/table.sorted" | wc -l)
    extra=$(comm -13 "$tmp/maybe.sorted" "$tmp/table.sorted" | wc -l)
  fi
  local probes fails worst
  probes=$(wc -l <"$tmp/probe.txt")
  fails=$(awk '$2 != 0' "$tmp/probe.txt" | wc -l)
  worst=$(awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { print m }' "$tmp/probe.txt")
  local conns threads pinned errors
  conns=$(field max_conns "$w")
  threads=$(field max_threads "$w")
  local in_tx busy
  in_tx=$(field last_in_tx "$after")
  busy=$(field last_busy "$after")
  pinned=$((${in_tx:-0} + ${busy:-0}))
  errors=$(field errors "$line")

  [ -n "$line" ] || failed+=",loadgen"
  [ "${errors:-1}" = 0 ] && [ "$(field abandoned "$line")" = 0 ] || failed+=",failed_replies"
  [ -n "$conns" ] && [ "$conns" -le "$POOL_MAX" ] || failed+=",db_connections"
  [ "$probes" -gt 0 ] && [ "$fails" = 0 ] || failed+=",probe"
  [ "$missing" = 0 ] && [ "$extra" = 0 ] && [ -n "$line" ] || failed+=",rows"
  [ -n "$threads" ] && [ "$threads" -le "$THREADS_LIMIT" ] || failed+=",threads"
  [ -n "$after" ] && [ "$pinned" = 0 ] || failed+=",pinned"
  [ -s "$tmp/probe.err" ] && sed 's/^/  probe: /' "$tmp/probe.err" | sort | uniq -c | head -n 5 >&2
  report many "$failed" "sessions=$SESSIONS clients=$CLIENTS seconds=$SECONDS_RUN pool=$POOL limit=$POOL_MAX" \
    "db_max_connections=$DB_MAX rate=$(field rate "$line") ops=$(field ops "$line") errors=${errors:--}" \
    "abandoned=$(field abandoned "$line") login_rate=$(field login_rate "$line")" \
    "p99_ms=$(field p99_ms "$line") p999_ms=$(field p999_ms "$line") max_ms=$(field max_ms "$line")" \
    "max_db_conns=${conns:--} max_in_tx=$(field max_in_tx "$w") samples=$(field samples "$w")" \
    "probes=$probes probe_fails=$fails probe_worst_ms=$worst" \
    "committed=$committed rolled_back=$(field rolled_back "$line") left_open=$(field left_open "$line")" \
    "uncertain=$(field uncertain "$line") table_rows=$table_rows missing=$missing extra=$extra" \
    "max_threads=${threads:--} threads_limit=$THREADS_LIMIT pinned=$pinned"
}

# ---- dbidle --------------------------------------------------------------------
check_dbidle() {
  log "dbidle: pool = session, db_idle_timeout = $IDLE_TIMEOUT, $IDLE_SESSIONS sessions"
  set_max_connections $((IDLE_SESSIONS + 100))
  local port ini out line failed= w zero before
  free_port port
  ini=$tmp/dbidle.ini
  write_ini "$ini" "$port" "pool = session
db_idle_timeout = $IDLE_TIMEOUT"
  start_quorvel "$ini" "$port" || { report dbidle ",no server"; return; }
  out=$("$LOADGEN" --mode park --port "$port" --threads 2 --connections 8 --sessions "$IDLE_SESSIONS" \
    --sql 'SELECT 1' --grace 120 2>&1) || true
  line=$(grep '^mode=park' <<<"$out" || true)
  w=$("$DBWATCH" "${WATCH[@]}" --sql "$CONNS_SQL" --names conns,in_tx,busy --interval-ms 250 --until-zero \
    --seconds "$IDLE_LIMIT_S" --trace "$tmp/idle.txt" 2>>"$tmp/watch.err" || true)
  stop_pid "$QV_PID"
  before=$(awk 'NR == 1 { print $2 }' "$tmp/idle.txt" 2>/dev/null)
  zero=$(field zero_after_s "$w")
  [ -n "$line" ] && [ "$(field errors "$line")" = 0 ] && [ "$(field abandoned "$line")" = 0 ] || failed+=",statements"
  [ -n "$zero" ] && awk -v z="$zero" -v l="$IDLE_LIMIT_S" 'BEGIN { exit !(z >= 0 && z <= l) }' || failed+=",still_open"
  report dbidle "$failed" "sessions=$IDLE_SESSIONS timeout=$IDLE_TIMEOUT limit_s=$IDLE_LIMIT_S" \
    "park_seconds=$(field seconds "$line") conns_before=${before:--} zero_after_s=${zero:--}" \
    "left=$(field last_conns "$w")"
}

for c in "$@"; do
  case $c in
    many) check_many ;;
    dbidle) check_dbidle ;;
    *) echo "unknown check: $c" >&2; VERDICT_ALL=1 ;;
  esac
done
exit "$VERDICT_ALL"
