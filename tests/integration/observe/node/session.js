// A whole session through node-soap, its calls built from the WSDL that the
// running server serves: node session.js <service URL> (the script's own
// node_modules must hold the soap package). Prints "ok" and exits 0 when
// every decoded value is as expected; otherwise names the first difference
// and exits 1.
'use strict';
const assert = require('assert').strict;
const soap = require('soap');

const url = process.argv[2];

// A list element with one item may decode as the item itself.
const list = (v) => (v === undefined || v === null ? [] : Array.isArray(v) ? v : [v]);
const row = (r) => list(r && r.Col).map((c) => [c.name, c.value === undefined ? null : String(c.value)]);
const ok = (r) => assert.equal(String(r.result), 'true', JSON.stringify(r));
const failed = (r) => assert.equal(String(r.result), 'false', JSON.stringify(r));

async function main() {
  const client = await soap.createClientAsync(url + '?wsdl');
  const call = async (op, args = {}) => (await client[op + 'Async'](args))[0];

  // Login sets the session cookie; node-soap keeps no cookies itself.
  ok((await call('Login', { udid: 'node', uid: 'user', pwd: 'secret' })).LoginResult);
  const cookie = list(client.lastResponseHeaders['set-cookie']).find((c) => c.startsWith('session_id='));
  assert.ok(cookie, 'Login set no session_id cookie');
  client.addHttpHeader('Cookie', cookie.split(';')[0]);

  ok((await call('Execute', { sql: 'CREATE TABLE node_t (id INTEGER, name TEXT)' })).ExecuteResult);
  ok((await call('Execute', {
    sql: "INSERT INTO node_t VALUES (1, 'one'), (2, 'two & <more>'), (3, NULL)",
  })).ExecuteResult);

  let r = (await call('Query', { sql: 'SELECT id, name FROM node_t ORDER BY id' })).QueryResult;
  ok(r);
  assert.deepEqual(row(r.row), [['ID', '1'], ['NAME', 'one']]);
  r = (await call('Fetch')).FetchResult;
  ok(r);
  assert.deepEqual(row(r.row), [['ID', '2'], ['NAME', 'two & <more>']]);
  r = (await call('Fetch')).FetchResult;
  assert.deepEqual(row(r.row), [['ID', '3'], ['NAME', null]]);
  r = (await call('Fetch')).FetchResult;
  failed(r);
  assert.equal(r.row, undefined);
  ok((await call('EndQuery')).EndQueryResult);

  const rows = async () => {
    const q = (await call('QueryRows', { sql: 'SELECT id, name FROM node_t ORDER BY id', maxRows: 0 }))
      .QueryRowsResult;
    ok(q);
    return list(q.rows && q.rows.ArrayOfCol).map(row);
  };
  assert.deepEqual(await rows(), [
    [['ID', '1'], ['NAME', 'one']],
    [['ID', '2'], ['NAME', 'two & <more>']],
    [['ID', '3'], ['NAME', null]],
  ]);

  // A transaction rolled back leaves nothing; one committed keeps its row.
  ok((await call('BeginTrans')).BeginTransResult);
  ok((await call('Execute', { sql: "INSERT INTO node_t VALUES (4, 'rolled back')" })).ExecuteResult);
  ok((await call('RollbackTrans')).RollbackTransResult);
  assert.equal((await rows()).length, 3);
  ok((await call('BeginTrans')).BeginTransResult);
  ok((await call('Execute', { sql: "INSERT INTO node_t VALUES (5, 'kept')" })).ExecuteResult);
  ok((await call('CommitTrans')).CommitTransResult);
  assert.deepEqual((await rows())[3], [['ID', '5'], ['NAME', 'kept']]);

  // An operation's own failure is a result, not a fault.
  r = (await call('Execute', { sql: 'SELECT FROM nowhere' })).ExecuteResult;
  failed(r);
  assert.ok(r.lastErrorText && r.lastErrorText.length > 0, JSON.stringify(r));
  r = await call('getLastErrorText');
  assert.ok(!r || !r.getLastErrorTextResult, JSON.stringify(r));
  const rollback = (await call('RollbackTrans')).RollbackTransResult;
  failed(rollback);
  assert.equal(rollback.lastErrorText, 'transaction not started');

  // Fetch without a cursor leaves nothing to answer: a SOAP fault.
  await assert.rejects(call('Fetch'), (e) => {
    const fault = e.root && e.root.Envelope && e.root.Envelope.Body.Fault;
    assert.ok(fault, String(e));
    assert.equal(fault.faultcode, 'soap:Server');
    return true;
  });

  ok((await call('Logout')).LogoutResult);
  r = (await call('Execute', { sql: 'SELECT 1' })).ExecuteResult;
  failed(r);
  assert.equal(r.lastErrorText, 'session map broken');
  console.log('ok');
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
