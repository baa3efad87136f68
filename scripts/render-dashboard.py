#!/usr/bin/python3
"""Renders the panels of examples/grafana/quorvel.json from real metrics, for
the picture in docs/operations.md (Grafana itself is not a Debian package).

It starts a quorvel server (shared pool of 4 connections, 1 s connection
wait, 40 s session idle time-out) with its admin listener, a Prometheus that
scrapes it every second, and a bounded client load: steady statements,
cursors and transactions with a few failures, devices that vanish without a
Logout (one of them inside a transaction), and a burst of held cursors that
exhausts the pool. Then it asks Prometheus for
every panel's own PromQL over the run and draws the panels where the
dashboard places them. Everything listens on 127.0.0.1 only; every process
it started is stopped by its PID.

The database is PostgreSQL when --postgres gives a libpq connection string
(e.g. PG_CONNSTR of build/test-servers/servers.env; the script makes and
drops a table of its own there), else a SQLite file. On SQLite a transaction
takes the database's write lock (BEGIN IMMEDIATE), so the transaction left
open stalls every writer for its length: a true picture, but of SQLite.

Usage: scripts/render-dashboard.py [--binary build/src/quorvel] [--postgres CONNSTR]
                                   [--out docs/dashboard.png] [--seconds 120]
Needs: python3-matplotlib, prometheus (scripts/install-deps.sh docs).
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOAP_NS = "http://schemas.xmlsoap.org/soap/envelope/"
SERVICE_NS = "http://tempuri.org/"
RATE_INTERVAL = "5s"  # Grafana's $__rate_interval for a 1 s scrape at this zoom
TABLE = "render_events_%d" % os.getpid()
IDLE_TIMEOUT = 40  # seconds: ends the sessions of devices that vanished


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.2)
    sys.exit("gave up waiting for " + what)


class Client:
    """One SOAP client on its own keep-alive connection."""

    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.cookie = ""

    def call(self, op, **fields):
        body = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="%s"><soap:Body>'
                '<%s xmlns="%s">%s</%s></soap:Body></soap:Envelope>' % (
                    SOAP_NS, op, SERVICE_NS,
                    "".join("<%s>%s</%s>" % (k, v.replace("&", "&amp;").replace("<", "&lt;"), k)
                            for k, v in fields.items()), op))
        headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"%s%s"' % (SERVICE_NS, op)}
        if self.cookie:
            headers["Cookie"] = "session_id=" + self.cookie
        for attempt in range(2):
            try:
                self.conn.request("POST", "/", body, headers)
                reply = self.conn.getresponse()
                text = reply.read().decode("utf-8", "replace")
                break
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                if attempt:
                    return ""
        cookie = reply.getheader("Set-Cookie") or ""
        m = re.match(r"session_id=([A-Za-z0-9]+)", cookie)
        if m:
            self.cookie = m.group(1)
        return text

    def close(self):
        self.conn.close()


def setup(port, key):
    """Makes the table the load works on, through the server itself."""
    c = Client(port)
    c.call("Login", udid="render", uid="setup", pwd="")
    c.call("Execute", sql="CREATE TABLE %s (id %s, who VARCHAR(20), n INTEGER)" % (TABLE, key))
    rows = ", ".join("('seed', %d)" % i for i in range(500))
    c.call("Execute", sql="INSERT INTO %s (who, n) VALUES %s" % (TABLE, rows))
    c.call("Logout")
    c.close()


def teardown(port):
    c = Client(port)
    c.call("Login", udid="render", uid="teardown", pwd="")
    c.call("Execute", sql="DROP TABLE %s" % TABLE)
    c.call("Logout")
    c.close()


def worker(port, until, seed):
    """Steady traffic: statements, cursors, transactions, a few failures."""
    rng = random.Random(seed)
    c = Client(port)
    c.call("Login", udid="render-%d" % seed, uid="user%d" % seed, pwd="")
    while time.time() < until:
        r = rng.random()
        if r < 0.35:
            c.call("Execute", sql="INSERT INTO %s (who, n) VALUES ('w%d', %d)" % (TABLE, seed, rng.randrange(1000)))
        elif r < 0.55:
            c.call("QueryRows", sql="SELECT who, n FROM %s ORDER BY id DESC LIMIT 20" % TABLE, maxRows="0")
        elif r < 0.75:
            c.call("Query", sql="SELECT id, n FROM %s WHERE n < %d" % (TABLE, rng.randrange(1000)))
            for _ in range(rng.randrange(1, 4)):
                c.call("Fetch")
            c.call("EndQuery")
        elif r < 0.9:
            c.call("BeginTrans")
            c.call("Execute", sql="UPDATE %s SET n = n + 1 WHERE id = %d" % (TABLE, rng.randrange(1, 200)))
            time.sleep(rng.uniform(0.01, 0.1))
            c.call("CommitTrans" if rng.random() < 0.8 else "RollbackTrans")
        else:
            c.call("Execute", sql="SELECT * FROM no_such_table")  # result false
        time.sleep(rng.uniform(0.005, 0.05))
    c.call("Logout")
    c.close()


def pool_burst(port, hold, count):
    """Sessions that each pin a connection with a cursor for `hold` seconds:
    the pool runs dry, others wait, some give up."""
    clients = []
    for i in range(count):
        c = Client(port)
        c.call("Login", udid="burst", uid="burst%d" % i, pwd="")
        c.call("Query", sql="SELECT id FROM %s" % TABLE)
        clients.append(c)
    time.sleep(hold)
    for c in clients:
        c.call("EndQuery")
        c.call("Logout")
        c.close()


def vanishing(port, uid, statements):
    """A device that begins, maybe a transaction, and is never heard of
    again: no Logout; session_idle_timeout removes its session (and rolls
    back its transaction)."""
    c = Client(port)
    c.call("Login", udid="tablet-" + uid, uid=uid, pwd="")
    for op, sql in statements:
        c.call(op, **({"sql": sql} if sql else {}))
    c.close()


def run_load(port, seconds):
    start = time.time()
    until = start + seconds
    threads = [threading.Thread(target=worker, args=(port, until, seed)) for seed in range(6)]
    for t in threads:
        t.start()
    extra = []
    time.sleep(seconds * 0.2)
    vanishing(port, "forgetful", [("BeginTrans", None), ("QueryRows", "SELECT COUNT(*) FROM %s" % TABLE)])
    for i in range(4):
        vanishing(port, "gone%d" % i, [("Execute", "SELECT 1")])
    # More short-lived clients, then the burst that exhausts the pool.
    time.sleep(seconds * 0.15)
    more = [threading.Thread(target=worker, args=(port, time.time() + seconds * 0.25, 100 + s)) for s in range(4)]
    for t in more:
        t.start()
    time.sleep(seconds * 0.15)
    extra.append(threading.Thread(target=pool_burst, args=(port, 12, 3)))
    extra[-1].start()
    for t in threads + more + extra:
        t.join()


def prometheus_range(base, expr, start, end):
    query = urllib.parse.urlencode({"query": expr, "start": start, "end": end, "step": "1"})
    with urllib.request.urlopen(base + "/api/v1/query_range?" + query, timeout=30) as reply:
        data = json.load(reply)
    if data.get("status") != "success":
        sys.exit("Prometheus refused %s: %s" % (expr, data))
    return data["data"]["result"]


def legend(fmt, labels):
    return re.sub(r"\{\{\s*(\w+)\s*\}\}", lambda m: labels.get(m.group(1), ""), fmt) or expr_name(labels)


def expr_name(labels):
    return ",".join("%s=%s" % kv for kv in sorted(labels.items())) or "value"


def formatter(unit):
    def fmt(v, _):
        if unit == "percentunit":
            return "%.0f%%" % (v * 100)
        if unit == "s":
            return "%.0f ms" % (v * 1000) if v < 1 else "%.1f s" % v
        if unit in ("bytes", "Bps"):
            scaled, suffix = v, "B"
            for s in ("KiB", "MiB", "GiB"):
                if abs(scaled) < 1024:
                    break
                scaled, suffix = scaled / 1024, s
            return "%.0f %s%s" % (scaled, suffix, "/s" if unit == "Bps" else "")
        if unit in ("reqps", "ops"):
            return "%g/s" % round(v, 2)
        return "%g" % round(v, 2)
    return FuncFormatter(fmt)


def draw(dashboard, series, out, start):
    panels = dashboard["panels"]
    rows = max(p["gridPos"]["y"] + p["gridPos"]["h"] for p in panels)
    unit_h = 0.42  # inches per grid unit of height
    fig = plt.figure(figsize=(18, rows * unit_h + 0.8))
    fig.patch.set_facecolor("#111217")
    total_h = rows * unit_h + 0.8
    fig.text(0.01, 1 - 0.3 / total_h,
             "%s  (a rendering of the dashboard's panels from a %d s run on %s; not a Grafana screenshot)"
             % (dashboard["title"], series["seconds"], series["database"]), color="#d8d9da", fontsize=13, va="top")
    for p in panels:
        g = p["gridPos"]
        left = g["x"] / 24 + 0.004
        width = g["w"] / 24 - 0.012
        top = (0.8 + g["y"] * unit_h) / total_h
        if p["type"] == "row":
            fig.text(left, 1 - top - 0.2 / total_h, p["title"], color="#d8d9da", fontsize=12, weight="bold")
            continue
        height = (g["h"] * unit_h - 0.75) / total_h
        ax = fig.add_axes([left + 0.018, 1 - top - height - 0.35 / total_h, width - 0.02, height])
        ax.set_facecolor("#181b1f")
        for spine in ax.spines.values():
            spine.set_color("#2c3235")
        ax.tick_params(colors="#9fa7b3", labelsize=7)
        ax.grid(color="#2c3235", linewidth=0.5)
        ax.set_title(p["title"], color="#d8d9da", fontsize=9, loc="left")
        unit = p["fieldConfig"]["defaults"].get("unit", "short")
        ax.yaxis.set_major_formatter(formatter(unit))
        drawn = 0
        top = 0.0
        for t in p["targets"]:
            for result in series[p["id"], t["refId"]]:
                xs = [float(v[0]) - start for v in result["values"]]
                ys = [float(v[1]) if v[1] not in ("NaN", "+Inf", "-Inf") else float("nan") for v in result["values"]]
                ax.plot(xs, ys, linewidth=1, label=legend(t.get("legendFormat", ""), result["metric"]))
                top = max([top] + [y for y in ys if y == y])
                drawn += 1
        if drawn:
            ax.legend(fontsize=6, loc="upper left", ncol=2, facecolor="#181b1f", edgecolor="#2c3235",
                      labelcolor="#c7d0d9")
        else:
            ax.text(0.5, 0.5, "no data", color="#9fa7b3", ha="center", va="center", transform=ax.transAxes)
        ax.set_ylim(0, top * 1.1 if top > 0 else 1)
        ax.set_xlim(0, series["seconds"] + 8)
        ax.set_xlabel("seconds into the run", color="#9fa7b3", fontsize=7)
    fig.savefig(out, dpi=72, facecolor=fig.get_facecolor())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/src/quorvel"))
    ap.add_argument("--dashboard", default=os.path.join(ROOT, "examples/grafana/quorvel.json"))
    ap.add_argument("--out", default=os.path.join(ROOT, "docs/dashboard.png"))
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--postgres", help="libpq connection string; SQLite when absent")
    args = ap.parse_args()
    with open(args.dashboard, encoding="utf-8") as f:
        dashboard = json.load(f)

    work = tempfile.mkdtemp(prefix="quorvel-render-")
    if args.postgres:
        driver, constr, key = "postgres", args.postgres, "SERIAL PRIMARY KEY"
    else:
        driver, constr, key = "sqlite", os.path.join(work, "render.db"), "INTEGER PRIMARY KEY"
        with sqlite3.connect(constr) as conn:
            conn.execute("PRAGMA journal_mode=WAL")  # readers beside the writer
    port, admin, prom = free_port(), free_port(), free_port()
    ini = os.path.join(work, "render.ini")
    with open(ini, "w") as f:
        f.write("[server]\ndb = %s\nconstr = `%s`\ninterface = 127.0.0.1\nport = %d\nlower_case_column = false\n"
                "max_rows = 0\nadmin_listen = 127.0.0.1:%d\npool = shared\nmax_db_connections = 4\n"
                "db_wait_timeout = 1\nsession_idle_timeout = %d\n" % (driver, constr, port, admin, IDLE_TIMEOUT))
    with open(os.path.join(work, "prometheus.yml"), "w") as f:
        f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: quorvel\n"
                "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % admin)
    log = open(os.path.join(work, "quorvel.log"), "w")
    server = subprocess.Popen([args.binary, "-c", ini], stdout=log, stderr=subprocess.STDOUT)
    prometheus = subprocess.Popen(
        ["prometheus", "--config.file=" + os.path.join(work, "prometheus.yml"),
         "--storage.tsdb.path=" + os.path.join(work, "tsdb"), "--web.listen-address=127.0.0.1:%d" % prom],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w"))
    base = "http://127.0.0.1:%d" % prom
    done = False
    try:
        def up(url):
            try:
                with urllib.request.urlopen(url, timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False
        wait_until(lambda: up("http://127.0.0.1:%d/healthz" % admin), 30, "the server")
        wait_until(lambda: up(base + "/-/ready"), 60, "Prometheus")
        setup(port, key)
        time.sleep(3)
        start = time.time()
        run_load(port, args.seconds)
        teardown(port)
        time.sleep(8)  # the last scrapes and the tail of each rate window
        end = time.time()
        series = {"seconds": args.seconds, "database": "PostgreSQL" if args.postgres else "SQLite"}
        for p in dashboard["panels"]:
            for t in p.get("targets", []):
                expr = t["expr"].replace("$__rate_interval", RATE_INTERVAL).replace('"$instance"', '".*"')
                series[p["id"], t["refId"]] = prometheus_range(base, expr, start, end)
        draw(dashboard, series, args.out, start)
        print("wrote", args.out)
        done = True
    finally:
        for proc in (prometheus, server):
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if done:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("the logs are in", work, file=sys.stderr)


if __name__ == "__main__":
    main()
