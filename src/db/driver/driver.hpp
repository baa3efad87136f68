// The interface every database driver implements: parse a connection string
// (without contacting anything), open connections, run statements, stream
// query results as typed values.
//
// Thread safety: a Driver may be used from many threads at once (Connect is
// const). A Connection and its Cursors are used by one task at a time; the
// layer above serialises them. A connection may be used by tasks of
// different homes one after the other (a shared pool).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "runtime/task.hpp"

namespace quorvel::db::driver {

// A point in time together with the offset from UTC that the database gave
// it. A value without a zone (SQL timestamp, date) has offsetSeconds 0 and is
// shown in UTC.
struct Timestamp {
  int64_t unixSeconds = 0;   // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0 .. 999'999'999
  int32_t offsetSeconds = 0; // east of UTC
};

// One column value of the current row, as the driver delivers it.
struct Value {
  enum class Kind : uint8_t {
    kNull,
    kText,    // character string: `text`
    kBytes,   // byte string: `text` holds the raw bytes
    kInt,     // `i`
    kUint,    // `u`
    kDouble,  // `d`
    kFloat,   // `f` (32-bit)
    kBool,    // `b`
    kTime,    // `t`
    kUnsupported,  // a kind that has no text; reading it fails
  };
  Kind kind = Kind::kNull;
  // For kText and kBytes. Points into the cursor's own buffers: valid until
  // the cursor advances or closes.
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  Timestamp t;
};

// The open result of one query. Only the first result set is read.
//
// The operations that may talk to the database are tasks: they complete
// without blocking a thread when the client library can do so (waiting on
// its socket at the task's home), and otherwise run on the worker pool.
class Cursor {
 public:
  virtual ~Cursor() = default;  // ends the result without waiting (see Close)

  // Column names in the order the database reports them.
  virtual const std::vector<std::string>& Columns() const = 0;

  // Moves to the next row: true when on a row, false at the end (and on
  // every later call). A failure is returned as an error; the cursor is then
  // at its end.
  virtual runtime::Task<StatusOr<bool>> Next() = 0;

  // Reads every value of the current row into `out` (resized to the column
  // count). The views stay valid until the next Next() or Close(). Never
  // talks to the database.
  virtual Status Values(std::vector<Value>& out) = 0;

  // Reads the rest of the result into memory so that the connection can run
  // other statements while this cursor stays readable. A no-op for drivers
  // whose connections run statements side by side. A failure met while
  // reading ahead should be kept and reported by Next() after the rows read
  // before it (then Buffer() returns Ok); when Buffer() itself returns an
  // error, the layer above reports that error from the next Next() and
  // drops the cursor.
  virtual runtime::Task<Status> Buffer() = 0;

  // Ends the result. Idempotent. Must never read a huge unread remainder
  // from the server; a driver that cannot end a result cheaply marks its
  // connection broken instead. Exception: inside a transaction (between
  // Begin and Commit/Rollback) Close must leave the transaction intact and
  // the connection usable, since the layer closes a transaction's cursors
  // right before it commits.
  virtual runtime::Task<void> Close() = 0;

  // Ends the result at once, without waiting for anything: a result still
  // streaming leaves its connection broken (the layer above discards it).
  // What the destructor does to a cursor nobody closed.
  virtual void Abandon() = 0;
};

// What the client library knows of a connection's transaction, without a
// round trip.
enum class TxState {
  kNone,     // no transaction open: statements run in autocommit
  kOpen,     // a transaction is open
  kAborted,  // a transaction is open but failed: only a rollback helps
  kUnknown,  // the library cannot tell
};

class Connection {
 public:
  Connection();
  virtual ~Connection();  // disconnects
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement; rows it yields and counts are dropped.
  virtual runtime::Task<Status> Exec(std::string_view sql) = 0;

  // Opens a cursor. `params` are bound as text parameters to the placeholders
  // that Driver::Placeholder names; the SQL text itself is sent unchanged.
  virtual runtime::Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql,
                                                                 const std::vector<std::string>& params) = 0;

  // Transactions with the database's default isolation, read-write.
  virtual runtime::Task<Status> Begin() = 0;
  virtual runtime::Task<Status> Commit() = 0;
  virtual runtime::Task<Status> Rollback() = 0;

  // True once the connection is known to be unusable (lost, or left in a
  // state it cannot recover from); the layer above then discards it.
  virtual bool Broken() const = 0;

  // The transaction state as the client library sees it after the last
  // statement (see TxState). Read before and after statements, never while
  // one runs.
  virtual TxState Transaction() const = 0;

  // Makes the connection fit for another user: no transaction open, no
  // result unread, no session setting changed that the client library
  // reports. Costs no round trip when the library can tell the connection is
  // clean already; otherwise rolls back or resets it. False when that fails
  // or the connection cannot be vouched for: it must then be discarded.
  virtual runtime::Task<bool> MakeReusable() = 0;
};

// Errors: a statement of which nothing was sent because the connection was
// found dead before sending returns Status::ConnectionLost, which lets the
// layer above send it on another connection when no transaction is open.
// Once anything of the statement may have been handed to the network, a
// failure is Status::Error, however early it came: the statement may have
// run. Every other failure is Status::Error with the database's or client
// library's text, unchanged.

class Driver {
 public:
  virtual ~Driver() = default;

  // Opens a new connection to the database.
  virtual runtime::Task<StatusOr<std::unique_ptr<Connection>>> Connect() const = 0;

  // The text of the n-th (1-based) bind parameter in this driver's SQL:
  // "$1" for PostgreSQL, "?" for MySQL, SQLite and ODBC.
  virtual std::string Placeholder(int n) const = 0;
};

// Connections of any driver alive in the process now.
int64_t OpenConnections();

// Makes the driver for a driver name ("postgres", "mysql", "mssql",
// "sqlserver", "oracle", "sqlite", "odbc") and connection string. Parses and
// checks the string; contacts nothing. An unknown name or a string the driver
// cannot parse is an error that says which.
StatusOr<std::shared_ptr<const Driver>> MakeDriver(std::string_view name, std::string_view connStr);

// The individual drivers, as MakeDriver dispatches to them.
StatusOr<std::shared_ptr<const Driver>> MakePostgresDriver(std::string_view connStr);
StatusOr<std::shared_ptr<const Driver>> MakeMysqlDriver(std::string_view connStr);
StatusOr<std::shared_ptr<const Driver>> MakeSqliteDriver(std::string_view connStr);
// "odbc", "mssql", "sqlserver", "oracle".
StatusOr<std::shared_ptr<const Driver>> MakeOdbcDriver(std::string_view name, std::string_view connStr);

}  // namespace quorvel::db::driver
