"""A whole session through zeep, its calls built from the WSDL that the
running server serves: python3 zeep_session.py <service URL>. Every reply
the server writes must also be valid by the WSDL's own schema (zeep reads
leniently; a stricter client would not). Prints "ok" and exits 0 when every
decoded value is as expected; otherwise the failed assertion ends it with
status 1."""
import copy
import sys

import requests
import zeep
from lxml import etree
from zeep.exceptions import Fault
from zeep.plugins import Plugin
from zeep.transports import Transport

SOAP = "{http://schemas.xmlsoap.org/soap/envelope/}"


class Replies(Plugin):
    """Keeps the body element of every reply."""

    def __init__(self):
        self.bodies = []

    def ingress(self, envelope, http_headers, operation):
        self.bodies.extend(envelope.find(SOAP + "Body"))
        return envelope, http_headers


url = sys.argv[1]
session = requests.Session()  # keeps the session_id cookie of Login
replies = Replies()
client = zeep.Client(url + "?wsdl", transport=Transport(session=session), plugins=[replies])
svc = client.service


def row(r):
    return [(c.name, c.value) for c in (r.Col if r is not None else [])]


def rows():
    q = svc.QueryRows(sql="SELECT id, name FROM zeep_t ORDER BY id", maxRows=0)
    assert q.result is True, q
    return [row(r) for r in q.rows.ArrayOfCol]


assert svc.Login(udid="zeep", uid="user", pwd="secret").result is True
assert session.cookies.get("session_id"), session.cookies
assert svc.Execute(sql="CREATE TABLE zeep_t (id INTEGER, name TEXT)").result is True
assert svc.Execute(sql="INSERT INTO zeep_t VALUES (1, 'one'), (2, 'two & <more>'), (3, NULL)").result is True

r = svc.Query(sql="SELECT id, name FROM zeep_t ORDER BY id")
assert r.result is True and row(r.row) == [("ID", "1"), ("NAME", "one")], r
r = svc.Fetch()
assert r.result is True and row(r.row) == [("ID", "2"), ("NAME", "two & <more>")], r
r = svc.Fetch()
assert row(r.row) == [("ID", "3"), ("NAME", None)], r
r = svc.Fetch()
assert r.result is False and r.row is None and not r.lastErrorText, r
assert svc.EndQuery().result is True

assert rows() == [[("ID", "1"), ("NAME", "one")],
                  [("ID", "2"), ("NAME", "two & <more>")],
                  [("ID", "3"), ("NAME", None)]]

# A transaction rolled back leaves nothing; one committed keeps its row.
assert svc.BeginTrans().result is True
assert svc.Execute(sql="INSERT INTO zeep_t VALUES (4, 'rolled back')").result is True
assert svc.RollbackTrans().result is True
assert len(rows()) == 3
assert svc.BeginTrans().result is True
assert svc.Execute(sql="INSERT INTO zeep_t VALUES (5, 'kept')").result is True
assert svc.CommitTrans().result is True
assert rows()[3] == [("ID", "5"), ("NAME", "kept")]

# An operation's own failure is a result, not a fault.
r = svc.Execute(sql="SELECT FROM nowhere")
assert r.result is False and r.lastErrorText, r
assert not svc.getLastErrorText()
r = svc.RollbackTrans()
assert r.result is False and r.lastErrorText == "transaction not started", r

# Fetch without a cursor leaves nothing to answer: a SOAP fault.
try:
    svc.Fetch()
    raise AssertionError("Fetch without a cursor was not a fault")
except Fault as fault:
    assert fault.code == "soap:Server", fault.code

assert svc.Logout().result is True
r = svc.Execute(sql="SELECT 1")
assert r.result is False and r.lastErrorText == "session map broken", r
# Every reply but the fault, checked against the schema the WSDL declares.
wsdl = etree.fromstring(session.get(url + "?wsdl").content)
declared = wsdl.find(".//{http://www.w3.org/2001/XMLSchema}schema")
# Standing alone, the schema keeps the prefixes its type names use.
standalone = etree.Element(declared.tag, attrib=dict(declared.attrib), nsmap=wsdl.nsmap)
standalone.extend(copy.deepcopy(child) for child in declared)
schema = etree.XMLSchema(etree.fromstring(etree.tostring(standalone)))
checked = set()
for body in replies.bodies:
    if body.tag == SOAP + "Fault":
        continue
    assert schema.validate(copy.deepcopy(body)), (etree.tostring(body), schema.error_log)
    checked.add(etree.QName(body).localname)
assert len(checked) == 11, sorted(checked)
print("ok")
