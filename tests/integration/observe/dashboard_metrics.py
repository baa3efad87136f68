"""Checks a Grafana dashboard against a /metrics scrape: every metric name
that the PromQL of its panels and of its template variables uses must be a
sample name of the scrape (read on standard input with prometheus_client's
parser). Usage: dashboard_metrics.py DASHBOARD.json < scrape.txt
Prints the names it found; exits 1 naming the unknown ones, or when the
dashboard has no queries at all (an extractor that finds nothing proves
nothing)."""
import json
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

# Words of PromQL that look like names but are not metrics.
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless", "bool",
            "offset", "inf", "nan", "Inf", "NaN"}
NAME = re.compile(r"[A-Za-z_:][A-Za-z0-9_:]*")


def metric_names(expr):
    """The metric names of one PromQL expression."""
    e = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)  # string literals
    e = re.sub(r"\$\{[^}]*\}|\$\w+", "", e)  # Grafana variables ($__rate_interval, ${instance})
    e = re.sub(r"\{[^}]*\}", "", e)  # label matchers
    e = re.sub(r"\[[^\]]*\]", "", e)  # range selectors
    e = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", e)  # label lists
    names = set()
    for m in NAME.finditer(e):
        before = e[m.start() - 1] if m.start() > 0 else " "
        if before.isdigit() or before == ".":
            continue  # the exponent of a number (1e9)
        if e[m.end():].lstrip().startswith("(") or m.group(0) in KEYWORDS:
            continue  # a function or an aggregation
        names.add(m.group(0))
    return names


def queries(dashboard):
    """(where, PromQL) for every panel target and template variable."""
    def panels(items):
        for p in items:
            yield p
            yield from panels(p.get("panels", []))
    for p in panels(dashboard.get("panels", [])):
        for t in p.get("targets", []):
            if t.get("expr"):
                yield "panel %r" % p.get("title"), t["expr"]
    for v in dashboard.get("templating", {}).get("list", []):
        if v.get("type") != "query":
            continue
        q = v.get("query")
        q = q.get("query", "") if isinstance(q, dict) else q or ""
        m = re.match(r"\s*label_values\(\s*(.*),\s*\w+\s*\)\s*$", q)
        yield "variable %r" % v.get("name"), m.group(1) if m else q


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        dashboard = json.load(f)
    served = set()
    for family in text_string_to_metric_families(sys.stdin.read()):
        served.update(sample.name for sample in family.samples)
    used = {}
    for where, expr in queries(dashboard):
        for name in metric_names(expr):
            used.setdefault(name, where)
    if not used:
        sys.exit("no metric names found in the dashboard's queries")
    unknown = sorted(name for name in used if name not in served)
    for name in sorted(used):
        print(name)
    if unknown:
        sys.exit("not served by /metrics: " + ", ".join("%s (%s)" % (n, used[n]) for n in unknown))


main()
