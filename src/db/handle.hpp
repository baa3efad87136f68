// A session's database handle: a small pool of connections made lazily from
// one driver, plus the transactions and cursors that pin them.
//
// Rules:
//  - Making a handle connects to nothing; a connection is opened when a
//    statement needs one and none is free.
//  - A cursor or a transaction pins its connection; a statement outside a
//    transaction takes any free connection (so an Exec while a cursor is open
//    runs on another connection). At most two idle connections are kept.
//  - A connection found broken is discarded. A statement outside a
//    transaction that could not be sent (Status::ConnectionLost) is retried
//    once on a fresh connection, and the idle connections, likely dead from
//    the same cause, are dropped; inside a transaction the error is returned.
//  - A connection whose commit or rollback failed is not reused: it might
//    still hold the transaction open.
//  - Inside a transaction everything runs on its one connection; a statement
//    issued while one of its cursors is still streaming first buffers that
//    cursor. Commit and Rollback end every cursor opened inside the
//    transaction (it then reports the end of its rows).
//  - Close() closes the idle connections at once and each pinned one when
//    its cursor or transaction lets go; a closed handle refuses statements.
//
// Thread safety: a Handle, its Tx and Cursor objects are used by one thread
// at a time (the session lock); they may be destroyed in any order. Handles
// of different sessions are independent and may be used side by side.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "db/driver/driver.hpp"

namespace quorvel::db {

using driver::Value;

class Pool;  // the shared state behind a Handle, its Tx and its Cursors

// A statement running without a blocked thread; made by Handle::StartExec
// and Tx::StartExec. Its connection is taken for as long as it lives.
class PendingExec {
 public:
  enum class Step {
    kWaitRead,     // call Continue again once Socket() is readable
    kWaitWrite,    // ... once Socket() is writable
    kDone,         // `result` holds the outcome
    kRunBlocking,  // the connection proved dead before the statement ran:
                   // nothing ran; run it with Exec, which retries it
  };

  ~PendingExec();  // a statement still in flight is abandoned, its connection closed

  int Socket() const;
  // The connection's slot for the caller's registration of Socket(); see
  // driver::Connection::socketWatch.
  std::shared_ptr<void>& SocketWatch();
  // Reads what has arrived, never waiting for more.
  Step Continue(Status& result);

  struct State;
  explicit PendingExec(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class Cursor {
 public:
  ~Cursor();  // closes

  // The column names in the database's order; still available at the end.
  const std::vector<std::string>& Columns() const;
  // True when on a row; false at the end and ever after (also after Close or
  // after the transaction it was opened in ended). An error leaves the cursor
  // at its end.
  StatusOr<bool> Next();
  // The current row's values; valid until the next Next() or Close(). An
  // error when the cursor stands on no row.
  Status Values(std::vector<Value>& out);
  // Ends the result and lets go of the connection. Idempotent.
  void Close();

  struct State;
  explicit Cursor(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

class Tx {
 public:
  ~Tx();  // rolls back when neither committed nor rolled back

  Status Exec(std::string_view sql);
  // As Handle::StartExec, inside the transaction: null also while one of its
  // cursors still streams.
  std::unique_ptr<PendingExec> StartExec(std::string_view sql);
  StatusOr<std::unique_ptr<Cursor>> Query(std::string_view sql,
                                          const std::vector<std::string>& params = {});
  // Both first end the cursors opened inside the transaction, and both end
  // the transaction whatever they report; afterwards every call is refused.
  Status Commit();
  Status Rollback();

  struct State;
  explicit Tx(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

class Handle {
 public:
  ~Handle();  // closes

  Status Exec(std::string_view sql);
  // Sends `sql` without waiting for it, when the driver can and an idle
  // connection is at hand (opening one would block). Null when the caller
  // must run Exec instead; then nothing was sent.
  std::unique_ptr<PendingExec> StartExec(std::string_view sql);
  StatusOr<std::unique_ptr<Cursor>> Query(std::string_view sql,
                                          const std::vector<std::string>& params = {});
  StatusOr<std::unique_ptr<Tx>> Begin();
  void Close();

  // The driver's bind-parameter text for the n-th (1-based) parameter.
  std::string Placeholder(int n) const;

  explicit Handle(std::shared_ptr<Pool> pool);

 private:
  std::shared_ptr<Pool> pool_;
};

// Makes a handle for a driver name and connection string. Contacts nothing;
// fails when the name is unknown or the driver cannot parse the string.
// Handles made from the same name and string share one Driver, which lives
// as long as the process (so that, say, an in-memory SQLite database outlives
// the sessions that use it).
StatusOr<std::unique_ptr<Handle>> NewHandle(std::string_view driverName, std::string_view connStr);

// Makes a handle on a driver the caller made (tests wrap a real driver to
// watch its connections).
std::unique_ptr<Handle> NewHandle(std::shared_ptr<const driver::Driver> driver);

}  // namespace quorvel::db
