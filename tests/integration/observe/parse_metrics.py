"""Reads the text of a /metrics scrape on standard input and parses it with
prometheus_client's parser. Prints one line per sample, "name{labels} value",
labels sorted by name; exits 1 when the text does not parse or a family has
no declared type."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        if family.type in ("unknown", "untyped"):
            sys.exit("family %s has no type" % family.name)
        for sample in family.samples:
            labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
            print("%s{%s} %r" % (sample.name, labels, float(sample.value)))
except ValueError as error:
    sys.exit("does not parse: %s" % error)
