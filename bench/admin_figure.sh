# The "admin" figure of bench/run.sh (sourced by it): what the admin
# listener costs the request path. The HTTP/1.1 figure (wrk, getLastErrorText)
# and the statement figure (16 sessions, Execute SELECT 1) are measured
# against two servers on the same database, one with admin_listen set and
# scraped once a second while it is measured (a busier scrape than
# Prometheus's usual 15 s), one without (the same scraper runs beside it,
# finding no listener). The "ceiling" of each pair is the
# server with the listener off; the target is a ratio of at least 0.98.
#
# Uses run.sh's helpers: write_ini, free_port, start_quorvel, stop_pid,
# run_wrk, run_loadgen, sets, raw, want, row.

ADMIN_OFF_PORT=
ADMIN_ON_PORT=
ADMIN_PORT=
ADMIN_OFF_PID=
ADMIN_ON_PID=

# Runs "$@" while /metrics is scraped once a second. Both sides run the
# scraper, so that its own cost (a curl and a sleep started every second on
# these two cores) weighs on both: against the server without the listener
# it finds the port closed.
admin_scraped() {
  local scraper rc=0
  (for _ in $(seq 1 $((SECS + 5))); do
     curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$ADMIN_PORT/metrics" || true
     sleep 1
   done) >/dev/null 2>&1 &
  scraper=$!
  "$@" || rc=$?
  kill "$scraper" 2>/dev/null || true
  wait "$scraper" 2>/dev/null || true
  return "$rc"
}

ceil_adminhttp1() {
  [ -n "$ADMIN_OFF_PID" ] || { echo fail; return; }
  admin_scraped run_wrk admin-http1/off "$ADMIN_OFF_PORT"
}
srv_adminhttp1() {
  [ -n "$ADMIN_ON_PID" ] || { echo fail; return; }
  admin_scraped run_wrk admin-http1/on "$ADMIN_ON_PORT"
}
ceil_adminstmt() {
  [ -n "$ADMIN_OFF_PID" ] || { echo fail; return; }
  admin_scraped run_loadgen admin-stmt16/off "$ADMIN_OFF_PORT" --mode execute --connections 16 --sql 'SELECT 1'
}
srv_adminstmt() {
  [ -n "$ADMIN_ON_PID" ] || { echo fail; return; }
  admin_scraped run_loadgen admin-stmt16/on "$ADMIN_ON_PORT" --mode execute --connections 16 --sql 'SELECT 1'
}

admin_figure() {
  free_port ADMIN_OFF_PORT
  free_port ADMIN_ON_PORT
  free_port ADMIN_PORT
  write_ini "$tmp/admin-off.ini" "$ADMIN_OFF_PORT"
  INI_EXTRA="admin_listen = 127.0.0.1:$ADMIN_PORT" write_ini "$tmp/admin-on.ini" "$ADMIN_ON_PORT"
  if [ "$SERVER_OK" = 1 ]; then
    start_quorvel "$tmp/admin-off.ini" "$ADMIN_OFF_PORT" && ADMIN_OFF_PID=$QV_PID
    if start_quorvel "$tmp/admin-on.ini" "$ADMIN_ON_PORT" && wait_port "$ADMIN_PORT" "$QV_PID"; then
      ADMIN_ON_PID=$QV_PID
    fi
  fi
  sets adminhttp1 adminstmt
  raw admin/scrape "$(curl -s --max-time 5 "http://127.0.0.1:$ADMIN_PORT/metrics" |
    grep -E '^quorvel_requests_total\{operation="(Execute|getLastErrorText)",outcome="true"\}' | tr '\n' ' ')"
  [ -n "$ADMIN_OFF_PID" ] && stop_pid "$ADMIN_OFF_PID"
  [ -n "$ADMIN_ON_PID" ] && stop_pid "$ADMIN_ON_PID"
  ADMIN_OFF_PID=
  ADMIN_ON_PID=
}

# The figure's rows of the table (called where run.sh defines row).
admin_rows() {
  row "HTTP/1.1 request rate, admin listener on (scraped 1/s) vs off" "admin off:" adminhttp1 "req/s" ">=" 0.98
  row "Statement rate, 16 sessions, admin listener on (scraped 1/s) vs off" "admin off:" adminstmt "stmt/s" ">=" 0.98
}
