// The interface every database driver implements: parse a connection string
// (without contacting anything), open connections, run statements, stream
// query results as typed values.
//
// Thread safety: a Driver may be used from many threads at once (Connect is
// const). A Connection and its Cursors are used by one thread at a time; the
// layer above serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"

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
class Cursor {
 public:
  virtual ~Cursor() = default;  // closes, as Close()

  // Column names in the order the database reports them.
  virtual const std::vector<std::string>& Columns() const = 0;

  // Moves to the next row: true when on a row, false at the end (and on
  // every later call). A failure is returned as an error; the cursor is then
  // at its end.
  virtual StatusOr<bool> Next() = 0;

  // Reads every value of the current row into `out` (resized to the column
  // count). The views stay valid until the next Next() or Close().
  virtual Status Values(std::vector<Value>& out) = 0;

  // Reads the rest of the result into memory so that the connection can run
  // other statements while this cursor stays readable. A no-op for drivers
  // whose connections run statements side by side. A failure met while
  // reading ahead should be kept and reported by Next() after the rows read
  // before it (then Buffer() returns Ok); when Buffer() itself returns an
  // error, the layer above reports that error from the next Next() and
  // drops the cursor.
  virtual Status Buffer() = 0;

  // Ends the result. Idempotent. Must never read a huge unread remainder
  // from the server; a driver that cannot end a result cheaply marks its
  // connection broken instead. Exception: inside a transaction (between
  // Begin and Commit/Rollback) Close must leave the transaction intact and
  // the connection usable, since the layer closes a transaction's cursors
  // right before it commits.
  virtual void Close() = 0;
};

class Connection {
 public:
  Connection();
  virtual ~Connection();  // disconnects
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement; rows it yields and counts are dropped.
  virtual Status Exec(std::string_view sql) = 0;

  // Opens a cursor. `params` are bound as text parameters to the placeholders
  // that Driver::Placeholder names; the SQL text itself is sent unchanged.
  virtual StatusOr<std::unique_ptr<Cursor>> Query(std::string_view sql,
                                                  const std::vector<std::string>& params) = 0;

  // Transactions with the database's default isolation, read-write.
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;

  // True once the connection is known to be unusable (lost, or left in a
  // state it cannot recover from); the layer above then discards it.
  virtual bool Broken() const = 0;

  // Statements run without a blocked thread, for drivers whose client
  // library can (PostgreSQL). StartExec sends `sql` and returns true; false
  // when this connection cannot run it that way now, and then nothing was
  // sent: the caller runs Exec instead. After a true, the caller waits for
  // Socket() as ContinueExec asks and calls it again, until it answers
  // kDone with the statement's outcome in `result`, the same outcome Exec
  // would have given. A statement in flight must be finished or abandoned
  // (AbandonExec closes the connection) before anything else is done with
  // the connection.
  enum class Wait { kRead, kWrite, kDone };
  virtual bool StartExec(std::string_view /*sql*/) { return false; }
  virtual int Socket() const { return -1; }
  virtual Wait ContinueExec(Status& result) {
    result = Status::Error("this driver runs no statement asynchronously");
    return Wait::kDone;
  }
  virtual void AbandonExec() {}

  // Kept with the connection for the caller of StartExec: what it needs to
  // wait for Socket() again next time (a registration with its event loop).
  // Destroyed with the connection, possibly on another thread; it must not
  // rely on Socket() staying open that long.
  std::shared_ptr<void> socketWatch;
};

// Errors: a statement that never reached the server because the connection
// was found dead returns Status::ConnectionLost, which lets the layer above
// retry it once on a fresh connection when no transaction is open. Every
// other failure is Status::Error with the database's or client library's
// text, unchanged.

class Driver {
 public:
  virtual ~Driver() = default;

  // Opens a new connection to the database.
  virtual StatusOr<std::unique_ptr<Connection>> Connect() const = 0;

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
