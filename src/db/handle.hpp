// A session's database handle: the session's way to the process's
// connection pool (connection_pool.hpp), plus the transactions and cursors
// that pin connections.
//
// Rules:
//  - Making a handle connects to nothing; a connection is taken when a
//    statement needs one.
//  - A cursor or a transaction pins its connection until it ends; a
//    statement outside a transaction takes a connection for itself alone and
//    gives it back (in per-session mode to the session's own idle ones).
//  - A session never waits for a connection while it holds one: a statement
//    (or a BeginTrans) issued while one of the session's cursors pins a
//    connection takes a second one only if it can have it at once; else the
//    cursor reads its rest into memory and lends its connection.
//  - A connection found broken is discarded. A statement outside a
//    transaction whose connection proves dead before anything of the
//    statement was sent (Status::ConnectionLost: the database restarted or
//    failed over while the connection sat idle) goes to a new connection,
//    and the idle ones, likely dead of the same cause, are dropped. While no
//    new connection can be had (no server takes it yet), the statement
//    tries again with pauses, up to the reconnect wait (db_reconnect_wait;
//    none by default), then fails with the connection error. A statement of
//    which anything may have been sent is never sent again: its failure is
//    its answer.
//  - Inside a transaction nothing is tried again: a connection found dead
//    before a statement (or the commit) was sent means the database ended
//    the transaction, and that is what the statement (or Commit) reports.
//  - A connection whose commit or rollback failed is not reused: it might
//    still hold the transaction open.
//  - Inside a transaction everything runs on its one connection; a statement
//    issued while one of its cursors is still streaming first buffers that
//    cursor. Commit and Rollback end every cursor opened inside the
//    transaction (it then reports the end of its rows).
//  - When the database ends a transaction on its own (a deadlock victim, a
//    lost connection, an error that rolls the whole transaction back), every
//    later statement of that transaction fails with the reason, without
//    running, and Commit fails saying the transaction was rolled back;
//    nothing runs in autocommit until the client ends the transaction. When
//    the client's own SQL ended it (COMMIT, or a statement that commits
//    implicitly), the next statement begins a new one.
//  - Close() closes the idle connections at once and each pinned one when
//    its cursor or transaction lets go; a closed handle refuses statements.
//  - Ending things is a task (Close, Commit, Rollback); a cursor or a
//    transaction destroyed without being ended closes its connection, which
//    ends whatever it had open on the server without committing it.
//
// Thread safety: a Handle, its Tx and Cursor objects are used by one task at
// a time (the session lock); they may be destroyed in any order. Handles
// of different sessions are independent and may be used side by side.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "db/connection_pool.hpp"
#include "db/driver/driver.hpp"
#include "runtime/task.hpp"

namespace quorvel::db {

using driver::Value;

struct HandleCore;  // the shared state behind a Handle, its Tx and its Cursors

class Cursor {
 public:
  ~Cursor();  // ends it without waiting (see the rules above)

  // The column names in the database's order; still available at the end.
  const std::vector<std::string>& Columns() const;
  // True when on a row; false at the end and ever after (also after Close or
  // after the transaction it was opened in ended). An error leaves the cursor
  // at its end.
  runtime::Task<StatusOr<bool>> Next();
  // The current row's values; valid until the next Next() or Close(). An
  // error when the cursor stands on no row.
  Status Values(std::vector<Value>& out);
  // Ends the result and lets go of the connection. Idempotent.
  runtime::Task<void> Close();

  struct State;
  explicit Cursor(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

class Tx {
 public:
  ~Tx();  // not ended: its connection is closed, which rolls it back

  runtime::Task<Status> Exec(std::string_view sql);
  runtime::Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql,
                                                         const std::vector<std::string>& params = {});
  // Both first end the cursors opened inside the transaction, and both end
  // the transaction whatever they report; afterwards every call is refused.
  runtime::Task<Status> Commit();
  runtime::Task<Status> Rollback();

  struct State;
  explicit Tx(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

class Handle {
 public:
  ~Handle();  // closes

  runtime::Task<Status> Exec(std::string_view sql);
  runtime::Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql,
                                                         const std::vector<std::string>& params = {});
  runtime::Task<StatusOr<std::unique_ptr<Tx>>> Begin();
  void Close();

  // The driver's bind-parameter text for the n-th (1-based) parameter.
  std::string Placeholder(int n) const;

  // How long a statement outside a transaction keeps trying to get a
  // connection while the database accepts none; the pool's reconnect wait
  // (db_reconnect_wait) unless set here. 0: it fails at once.
  void SetReconnectWait(std::chrono::milliseconds wait);

  explicit Handle(std::shared_ptr<HandleCore> core);

 private:
  std::shared_ptr<HandleCore> core_;
};

// Makes a handle on the process's pool for a driver name and connection
// string (ProcessPool). Contacts nothing; fails when the name is unknown or
// the driver cannot parse the string.
StatusOr<std::unique_ptr<Handle>> NewHandle(std::string_view driverName, std::string_view connStr);

// Makes a handle on a pool the caller made (tests).
std::unique_ptr<Handle> NewHandle(std::shared_ptr<ConnectionPool> pool);

}  // namespace quorvel::db
