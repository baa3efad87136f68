// The ODBC driver (unixODBC): SQL Server ("mssql", "sqlserver"), Oracle
// ("oracle") and any database with an ODBC driver ("odbc"). Connection
// strings are translated by odbc_connstr; the wide API is used for every
// text so that names and values arrive as UTF-16 whatever the driver's code
// page, and are handed on as UTF-8.
//
// Connections run in autocommit mode outside transactions. Some drivers
// (FreeTDS) allow one active statement per connection, so a cursor whose
// statement is still open is buffered before its connection runs anything
// else, and closing an unfinished cursor cancels its statement instead of
// reading the rest.
//
// ODBC has no portable way to wait for a statement without a thread, so
// every call runs on the worker pool (blocking.hpp). The transaction state
// is this driver's own (Begin switches autocommit off, Commit and Rollback
// end it), and it follows the database's verdicts: an error of SQLSTATE
// class 40 inside a transaction (deadlock victim, serialization failure)
// means the database rolled it back, so the driver ends it too; an error of
// class 08 means the connection is gone.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

#include "db/driver/blocking.hpp"
#include "db/driver/odbc_connstr.hpp"
#include "db/driver/odbc_convert.hpp"

namespace quorvel::db::driver {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR must be UTF-16");

SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// The process-wide ODBC environment. It is never freed: connections may be
// closed from any thread up to the very end of the process.
SQLHENV Environment(std::string& error) {
  static SQLHENV env = SQL_NULL_HENV;
  static std::string setupError;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
      env = SQL_NULL_HENV;
      setupError = "cannot allocate an ODBC environment (is unixODBC installed?)";
      return;
    }
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      env = SQL_NULL_HENV;
      setupError = "cannot select ODBC 3 behaviour in the ODBC environment";
    }
  });
  error = setupError;
  return env;
}

struct DiagRecord {
  std::string state;
  SQLINTEGER native = 0;
  std::string text;
};

std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
  std::vector<DiagRecord> out;
  if (handle == SQL_NULL_HANDLE) return out;
  for (SQLSMALLINT i = 1; i <= 32; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::u16string text(512, u'\0');
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, i, state, &native, W(text),
                                  static_cast<SQLSMALLINT>(text.size()), &len);
    if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) break;
    if (len >= static_cast<SQLSMALLINT>(text.size())) {
      text.assign(static_cast<size_t>(len) + 1, u'\0');
      rc = SQLGetDiagRecW(handleType, handle, i, state, &native, W(text), static_cast<SQLSMALLINT>(text.size()), &len);
      if (!SQL_SUCCEEDED(rc)) break;
    }
    text.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), text.size()));
    DiagRecord rec;
    rec.state = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(state), 5));
    rec.native = native;
    rec.text = Utf16ToUtf8(text);
    out.push_back(std::move(rec));
  }
  return out;
}

// The records' texts, errors before warnings, joined by "; ".
std::string JoinDiagnostics(const std::vector<DiagRecord>& recs, std::string_view fallback) {
  std::vector<const DiagRecord*> ordered;
  for (const auto& r : recs) {
    if (r.state.rfind("01", 0) != 0) ordered.push_back(&r);
  }
  for (const auto& r : recs) {
    if (r.state.rfind("01", 0) == 0) ordered.push_back(&r);
  }
  std::string out;
  std::vector<std::string_view> seen;
  for (const DiagRecord* r : ordered) {
    std::string text = r->text.empty() ? "SQLSTATE " + r->state : r->text;
    if (std::find(seen.begin(), seen.end(), r->text) != seen.end()) continue;
    seen.push_back(r->text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  if (out.empty()) out = std::string(fallback);
  return out;
}

bool HasState(const std::vector<DiagRecord>& recs, std::string_view state) {
  return std::any_of(recs.begin(), recs.end(), [&](const DiagRecord& r) { return r.state == state; });
}

// SQLSTATE class 08: the connection is gone or unusable.
bool ConnectionFailure(const std::vector<DiagRecord>& recs) {
  return std::any_of(recs.begin(), recs.end(), [](const DiagRecord& r) { return r.state.rfind("08", 0) == 0; });
}

// SQLSTATE class 40: the database rolled the transaction back (a deadlock
// victim, a serialization failure, an integrity failure at commit).
bool TransactionRolledBack(const std::vector<DiagRecord>& recs) {
  return std::any_of(recs.begin(), recs.end(), [](const DiagRecord& r) { return r.state.rfind("40", 0) == 0; });
}

// Failures that prove the statement never reached the server: the
// connection was already closed, or the request could not be written
// (FreeTDS: 20006 "Write to the server failed"; MariaDB: 2006 "server has
// gone away"). A failure while reading the answer proves nothing.
bool NotSent(const std::vector<DiagRecord>& recs) {
  return std::any_of(recs.begin(), recs.end(), [](const DiagRecord& r) {
    return r.state == "08003" || (r.state == "08S01" && (r.native == 20006 || r.native == 2006));
  });
}

std::vector<std::string> RegisteredDrivers(SQLHENV env) {
  std::vector<std::string> names;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (int i = 0; i < 200; ++i) {
    SQLCHAR name[256];
    SQLCHAR attrs[1024];
    SQLSMALLINT nameLen = 0, attrsLen = 0;
    SQLRETURN rc = SQLDrivers(env, direction, name, sizeof name, &nameLen, attrs, sizeof attrs, &attrsLen);
    if (!SQL_SUCCEEDED(rc)) break;
    names.emplace_back(reinterpret_cast<const char*>(name));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

// ---------------------------------------------------------------------------

class OdbcCursor;

// One ODBC connection; shared by the Connection object and its cursors so
// that a cursor outliving its Connection still has a live handle.
struct ConnState {
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  bool broken = false;
  bool inTransaction = false;
  // The server speaks MySQL's dialect (MariaDB, MySQL): see MakeReusable.
  bool mysqlFamily = false;
  // The cursor whose statement is still open on this connection.
  OdbcCursor* streaming = nullptr;
  // A failure of class 40 inside the transaction: the database has rolled
  // it back, and this side follows once the failed statement is freed
  // (SettleRolledBack).
  bool txRolledBack = false;
  // Such a failure met while a cursor read ahead, which reports it only
  // after its rows: the next statement fails with it instead of running in
  // autocommit.
  Status unreported;

  ~ConnState() {
    if (connected) {
      // Disconnecting with a transaction open is refused by ODBC and would
      // leave it to the driver; nothing is ever committed implicitly.
      if (inTransaction) SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
      SQLDisconnect(dbc);
    }
    if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }

  // The error of a failed call on `handle`, marking the connection broken
  // when the diagnostics say so.
  Status Failure(SQLSMALLINT handleType, SQLHANDLE handle, std::string_view fallback) {
    std::vector<DiagRecord> recs = ReadDiagnostics(handleType, handle);
    std::string text = JoinDiagnostics(recs, fallback);
    if (inTransaction && TransactionRolledBack(recs)) txRolledBack = true;
    if (ConnectionFailure(recs)) {
      broken = true;
      if (NotSent(recs)) return Status::ConnectionLost(text);
    } else if (!broken && connected) {
      // Not every driver reports a lost connection in class 08 (psqlODBC
      // gives the server's 57P01 when its backend was terminated), but
      // they know afterwards.
      SQLUINTEGER dead = SQL_CD_FALSE;
      if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr)) &&
          dead == SQL_CD_TRUE) {
        broken = true;
      }
    }
    return Status::Error(text);
  }

  // After the database rolled the transaction back: this side ends it too
  // (a rollback, autocommit back on), so that Transaction() says so and no
  // later statement runs in a transaction the database no longer has.
  // Drivers that roll back only the failed statement (psqlODBC keeps a
  // savepoint per statement) lose the rest here as well: the client learns
  // that its transaction is over either way.
  void SettleRolledBack() {
    if (!txRolledBack) return;
    txRolledBack = false;
    if (!inTransaction) return;
    inTransaction = false;
    if (broken) return;
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK)) ||
        !SQL_SUCCEEDED(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                         SQL_IS_UINTEGER))) {
      broken = true;
    }
  }
};

struct ColumnInfo {
  SQLSMALLINT sqlType = 0;
  Value::Kind kind = Value::Kind::kText;
};

// A value read from the driver; `bytes` holds text and binary data (text as
// UTF-8), `value.text` is set to view it when the row is handed out.
struct Cell {
  Value value;
  std::string bytes;
};
using Row = std::vector<Cell>;

class OdbcCursor final : public BlockingCursor {
 public:
  OdbcCursor(std::shared_ptr<ConnState> conn, SQLHSTMT stmt, std::vector<std::string> columns,
             std::vector<ColumnInfo> info)
      : conn_(std::move(conn)), stmt_(stmt), columns_(std::move(columns)), info_(std::move(info)) {
    if (stmt_ != SQL_NULL_HSTMT) conn_->streaming = this;
  }
  ~OdbcCursor() override { CloseBlocking(); }

  const std::vector<std::string>& Columns() const override { return columns_; }

  StatusOr<bool> NextBlocking() override {
    onRow_ = false;
    if (fromBuffer_) {
      if (!buffered_.empty()) {
        current_ = std::move(buffered_.front());
        buffered_.pop_front();
        onRow_ = true;
        currentRead_ = true;
        currentError_ = Status::Ok();
        return true;
      }
      fromBuffer_ = false;
      done_ = true;
      if (!pendingError_.ok()) {
        Status st = std::move(pendingError_);
        pendingError_ = Status::Ok();
        return st;
      }
      return false;
    }
    if (done_ || stmt_ == SQL_NULL_HSTMT) {
      done_ = true;
      return false;
    }
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) {
      Finish(false);
      return false;
    }
    if (!SQL_SUCCEEDED(rc)) {
      Status st = conn_->Failure(SQL_HANDLE_STMT, stmt_, "fetching a row failed");
      Finish(true);
      conn_->SettleRolledBack();
      // The row was never produced, whether or not the statement ran.
      if (st.code() == Status::Code::kConnectionLost) st = Status::Error(st.message());
      return st;
    }
    onRow_ = true;
    currentRead_ = false;
    currentError_ = Status::Ok();
    ReadCurrent();  // here, on the pool thread: Values() must not talk to the driver
    return true;
  }

  Status Values(std::vector<Value>& out) override {
    if (!onRow_) return Status::Error("the cursor is not on a row");
    ReadCurrent();
    if (!currentError_.ok()) return currentError_;
    out.resize(current_.size());
    for (size_t i = 0; i < current_.size(); ++i) {
      out[i] = current_[i].value;
      if (out[i].kind == Value::Kind::kText || out[i].kind == Value::Kind::kBytes) out[i].text = current_[i].bytes;
    }
    return Status::Ok();
  }

  Status BufferBlocking() override {
    if (stmt_ == SQL_NULL_HSTMT || done_) return Status::Ok();
    if (onRow_) ReadCurrent();
    for (;;) {
      SQLRETURN rc = SQLFetch(stmt_);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        // Reported where it happened: after the rows read before it.
        pendingError_ = conn_->Failure(SQL_HANDLE_STMT, stmt_, "fetching a row failed");
        if (pendingError_.code() == Status::Code::kConnectionLost) pendingError_ = Status::Error(pendingError_.message());
        break;
      }
      Row row;
      if (Status st = ReadRow(row); !st.ok()) {
        pendingError_ = st;
        break;
      }
      buffered_.push_back(std::move(row));
    }
    Release(false);
    fromBuffer_ = true;
    if (conn_->txRolledBack) {
      conn_->SettleRolledBack();
      conn_->unreported = pendingError_;
    }
    return Status::Ok();
  }

  void CloseBlocking() override {
    Release(!done_);
    done_ = true;
    fromBuffer_ = false;
    onRow_ = false;
    buffered_.clear();
    current_.clear();
  }

 private:
  // The statement has ended (its last row was read, or it failed).
  void Finish(bool failed) {
    Release(failed);
    done_ = true;
  }

  // Frees the statement. `unfinished`: rows may still be coming, so the
  // statement is cancelled rather than read to its end.
  void Release(bool unfinished) {
    if (stmt_ == SQL_NULL_HSTMT) return;
    if (unfinished && !conn_->broken) {
      // A failed cancel leaves the connection's state unknown.
      if (!SQL_SUCCEEDED(SQLCancel(stmt_))) conn_->broken = true;
    }
    if (!SQL_SUCCEEDED(SQLFreeStmt(stmt_, SQL_CLOSE)) && unfinished) {
      conn_->broken = true;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
    if (conn_->streaming == this) conn_->streaming = nullptr;
  }

  // Reads the current row once; a failure is kept and reported by every
  // Values() call on this row (its values cannot be read a second time).
  void ReadCurrent() {
    if (currentRead_) return;
    currentError_ = ReadRow(current_);
    currentRead_ = true;
  }

  Status ReadRow(Row& row) {
    row.resize(info_.size());
    for (size_t i = 0; i < info_.size(); ++i) {
      if (Status st = ReadCell(static_cast<SQLUSMALLINT>(i + 1), info_[i], row[i]); !st.ok()) return st;
    }
    return Status::Ok();
  }

  // A failed SQLGetData: a value the driver cannot convert becomes a value
  // without text (the layer above names the column); anything else is an
  // error.
  Status GetDataFailure(Cell& cell) {
    std::vector<DiagRecord> recs = ReadDiagnostics(SQL_HANDLE_STMT, stmt_);
    if (HasState(recs, "07006") || HasState(recs, "HYC00") || HasState(recs, "HY003")) {
      cell.value = Value{};
      cell.value.kind = Value::Kind::kUnsupported;
      return Status::Ok();
    }
    if (ConnectionFailure(recs)) conn_->broken = true;
    return Status::Error(JoinDiagnostics(recs, "reading a value failed"));
  }

  template <typename T>
  Status GetFixed(SQLUSMALLINT col, SQLSMALLINT cType, T& out, bool& isNull, Cell& cell, bool& unsupported) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt_, col, cType, &out, sizeof(T), &ind);
    if (!SQL_SUCCEEDED(rc)) {
      Status st = GetDataFailure(cell);
      unsupported = st.ok();
      return st;
    }
    isNull = ind == SQL_NULL_DATA;
    return Status::Ok();
  }

  // Reads a variable-length value in as many parts as it takes. `Buf` is
  // std::string for binary data and std::u16string for text.
  template <typename Buf>
  Status GetLong(SQLUSMALLINT col, SQLSMALLINT cType, Buf& buf, bool& isNull, Cell& cell, bool& unsupported) {
    using Unit = typename Buf::value_type;
    constexpr size_t kTerminator = std::is_same_v<Unit, char16_t> ? 1 : 0;  // in units
    buf.clear();
    size_t chunk = 8192;  // units, including room for the terminator
    for (;;) {
      size_t old = buf.size();
      buf.resize(old + chunk);
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(stmt_, col, cType, buf.data() + old, static_cast<SQLLEN>(chunk * sizeof(Unit)), &ind);
      if (rc == SQL_NO_DATA) {
        buf.resize(old);
        break;
      }
      if (!SQL_SUCCEEDED(rc)) {
        buf.resize(old);
        Status st = GetDataFailure(cell);
        unsupported = st.ok();
        return st;
      }
      if (ind == SQL_NULL_DATA) {
        isNull = true;
        buf.clear();
        return Status::Ok();
      }
      const size_t room = chunk - kTerminator;  // units of data this call could deliver
      if (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room * sizeof(Unit)) {
        // Truncated: `ind` counts what was left before this call.
        buf.resize(old + room);
        if (ind == SQL_NO_TOTAL) {
          chunk = std::min<size_t>(chunk * 2, size_t{1} << 22);
        } else {
          size_t left = (static_cast<size_t>(ind) / sizeof(Unit)) - room;
          chunk = left + kTerminator;
        }
        continue;
      }
      buf.resize(old + static_cast<size_t>(ind) / sizeof(Unit));
      break;
    }
    isNull = false;
    return Status::Ok();
  }

  // SQL Server's datetimeoffset, read as its text ("2024-01-02
  // 03:04:05.5000000 +02:00"): FreeTDS cannot deliver the struct that
  // Microsoft's driver offers, and both write the same text. Should the
  // text ever not parse, it is passed on as it is.
  Status ReadTimestampOffset(SQLUSMALLINT col, Cell& cell) {
    bool isNull = false, unsupported = false;
    wide_.clear();
    Status st = GetLong(col, SQL_C_WCHAR, wide_, isNull, cell, unsupported);
    if (!st.ok() || unsupported) return st;
    if (isNull) {
      cell.value.kind = Value::Kind::kNull;
      return Status::Ok();
    }
    cell.bytes = Utf16ToUtf8(wide_);
    if (std::optional<Timestamp> t = ParseTimestampOffsetText(cell.bytes)) {
      cell.value.kind = Value::Kind::kTime;
      cell.value.t = *t;
    } else {
      cell.value.kind = Value::Kind::kText;
    }
    return Status::Ok();
  }

  Status ReadCell(SQLUSMALLINT col, const ColumnInfo& info, Cell& cell) {
    cell.value = Value{};
    cell.bytes.clear();
    bool isNull = false, unsupported = false;
    Status st;
    switch (info.kind) {
      case Value::Kind::kInt: {
        SQLBIGINT v = 0;
        st = GetFixed(col, SQL_C_SBIGINT, v, isNull, cell, unsupported);
        cell.value.i = v;
        break;
      }
      case Value::Kind::kUint: {
        SQLUBIGINT v = 0;
        st = GetFixed(col, SQL_C_UBIGINT, v, isNull, cell, unsupported);
        cell.value.u = v;
        break;
      }
      case Value::Kind::kFloat: {
        SQLREAL v = 0;
        st = GetFixed(col, SQL_C_FLOAT, v, isNull, cell, unsupported);
        cell.value.f = v;
        break;
      }
      case Value::Kind::kDouble: {
        SQLDOUBLE v = 0;
        st = GetFixed(col, SQL_C_DOUBLE, v, isNull, cell, unsupported);
        cell.value.d = v;
        break;
      }
      case Value::Kind::kBool: {
        SQLCHAR v = 0;
        st = GetFixed(col, SQL_C_BIT, v, isNull, cell, unsupported);
        cell.value.b = v != 0;
        break;
      }
      case Value::Kind::kTime: {
        if (info.sqlType == SQL_TYPE_DATE || info.sqlType == SQL_DATE) {
          SQL_DATE_STRUCT v{};
          st = GetFixed(col, SQL_C_TYPE_DATE, v, isNull, cell, unsupported);
          cell.value.t = FromOdbcDate(v);
        } else if (info.sqlType == kSqlSsTimestampOffset) {
          return ReadTimestampOffset(col, cell);
        } else {
          SQL_TIMESTAMP_STRUCT v{};
          st = GetFixed(col, SQL_C_TYPE_TIMESTAMP, v, isNull, cell, unsupported);
          cell.value.t = FromOdbcTimestamp(v);
        }
        break;
      }
      case Value::Kind::kBytes: {
        st = GetLong(col, SQL_C_BINARY, cell.bytes, isNull, cell, unsupported);
        break;
      }
      default: {
        wide_.clear();
        st = GetLong(col, SQL_C_WCHAR, wide_, isNull, cell, unsupported);
        if (st.ok() && !isNull && !unsupported) cell.bytes = Utf16ToUtf8(wide_);
        break;
      }
    }
    if (!st.ok()) return st;
    if (unsupported) return Status::Ok();  // GetDataFailure set the kind
    cell.value.kind = isNull ? Value::Kind::kNull : info.kind;
    return Status::Ok();
  }

  std::shared_ptr<ConnState> conn_;
  SQLHSTMT stmt_;
  std::vector<std::string> columns_;
  std::vector<ColumnInfo> info_;
  Row current_;
  bool onRow_ = false;
  bool currentRead_ = false;
  Status currentError_;
  bool done_ = false;
  bool fromBuffer_ = false;
  std::deque<Row> buffered_;
  Status pendingError_;
  std::u16string wide_;
};

// A statement handle that is freed unless released to a cursor.
class StmtGuard {
 public:
  explicit StmtGuard(SQLHSTMT s) : stmt_(s) {}
  ~StmtGuard() {
    if (stmt_ != SQL_NULL_HSTMT) {
      SQLFreeStmt(stmt_, SQL_CLOSE);
      SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    }
  }
  SQLHSTMT get() const { return stmt_; }
  SQLHSTMT release() {
    SQLHSTMT s = stmt_;
    stmt_ = SQL_NULL_HSTMT;
    return s;
  }

 private:
  SQLHSTMT stmt_;
};

class OdbcConnection final : public BlockingConnection {
 public:
  OdbcConnection(std::shared_ptr<ConnState> state, bool checkMarkers)
      : state_(std::move(state)), checkMarkers_(checkMarkers) {}

  Status ExecBlocking(std::string_view sql) override {
    Status st = ExecStatement(sql);
    state_->SettleRolledBack();
    return st;
  }

  StatusOr<std::unique_ptr<Cursor>> QueryBlocking(std::string_view sql,
                                                  const std::vector<std::string>& params) override {
    StatusOr<std::unique_ptr<Cursor>> cursor = QueryStatement(sql, params);
    state_->SettleRolledBack();
    return cursor;
  }

  Status BeginBlocking() override {
    state_->unreported = Status::Ok();
    if (state_->inTransaction) return Status::Error("a transaction is already open on this connection");
    if (Status st = Usable(); !st.ok()) return st;
    BufferStreaming();
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(state_->dbc, SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER))) {
      return state_->Failure(SQL_HANDLE_DBC, state_->dbc, "beginning a transaction failed");
    }
    state_->inTransaction = true;
    return Status::Ok();
  }

  Status CommitBlocking() override { return End(SQL_COMMIT); }
  Status RollbackBlocking() override { return End(SQL_ROLLBACK); }

  bool Broken() const override { return state_->broken; }
  TxState Transaction() const override { return state_->inTransaction ? TxState::kOpen : TxState::kNone; }

  // ODBC cannot tell whether the client's SQL opened a transaction of its
  // own in autocommit mode (a raw BEGIN): a rollback request ends one.
  // psqlODBC follows the server's transaction status and sends a ROLLBACK
  // only when one is open, so a clean connection costs nothing; MariaDB's
  // driver sends one every time. A MySQL-dialect server keeps one more
  // state of the client's making that the driver never sees: "SET
  // autocommit = 0" would leave the next user's statements in a
  // transaction nobody commits. There one query reads both and puts right
  // what it finds.
  bool MakeReusableBlocking() override {
    state_->unreported = Status::Ok();
    if (state_->broken || state_->streaming != nullptr) return false;
    if (state_->inTransaction) return End(SQL_ROLLBACK).ok() && !state_->broken;
    if (state_->mysqlFamily) return ResetMysqlSession() && !state_->broken;
    return SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, state_->dbc, SQL_ROLLBACK)) && !state_->broken;
  }

 private:
  Status ExecStatement(std::string_view sql) {
    if (Status st = Prepare(sql, 0); !st.ok()) return st;
    SQLHSTMT raw = SQL_NULL_HSTMT;
    if (Status st = AllocStatement(raw); !st.ok()) return st;
    StmtGuard stmt(raw);
    std::u16string text = Utf8ToUtf16(sql);
    SQLRETURN rc = SQLExecDirectW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
      return state_->Failure(SQL_HANDLE_STMT, stmt.get(), "the statement failed");
    }
    // Later statements of a batch report their errors as their results come.
    for (;;) {
      rc = SQLMoreResults(stmt.get());
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        Status st = state_->Failure(SQL_HANDLE_STMT, stmt.get(), "the statement failed");
        return st.code() == Status::Code::kConnectionLost ? Status::Error(st.message()) : st;
      }
    }
    return Status::Ok();
  }

  StatusOr<std::unique_ptr<Cursor>> QueryStatement(std::string_view sql, const std::vector<std::string>& params) {
    if (Status st = Prepare(sql, params.size()); !st.ok()) return st;
    SQLHSTMT raw = SQL_NULL_HSTMT;
    if (Status st = AllocStatement(raw); !st.ok()) return st;
    StmtGuard stmt(raw);

    // Parameters as wide text: the narrow C type would be read in each
    // driver's own code page.
    std::vector<std::u16string> values(params.size());
    std::vector<SQLLEN> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      values[i] = Utf8ToUtf16(params[i]);
      lengths[i] = static_cast<SQLLEN>(values[i].size() * sizeof(char16_t));
      SQLULEN columnSize = std::max<SQLULEN>(1, values[i].size());
      SQLSMALLINT sqlType = columnSize > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      SQLRETURN rc = SQLBindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                      sqlType, columnSize, 0, W(values[i]), lengths[i], &lengths[i]);
      if (!SQL_SUCCEEDED(rc)) return state_->Failure(SQL_HANDLE_STMT, stmt.get(), "binding a parameter failed");
    }

    std::u16string text = Utf8ToUtf16(sql);
    SQLRETURN rc = SQLExecDirectW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
      return state_->Failure(SQL_HANDLE_STMT, stmt.get(), "the query failed");
    }

    // The first result that has columns; counts of statements before it
    // (a batch's INSERT, SET ...) are skipped.
    SQLSMALLINT count = 0;
    bool haveResult = rc != SQL_NO_DATA;
    while (haveResult) {
      if (!SQL_SUCCEEDED(SQLNumResultCols(stmt.get(), &count))) {
        return state_->Failure(SQL_HANDLE_STMT, stmt.get(), "reading the result's columns failed");
      }
      if (count > 0) break;
      rc = SQLMoreResults(stmt.get());
      if (rc == SQL_NO_DATA) {
        haveResult = false;
      } else if (!SQL_SUCCEEDED(rc)) {
        Status st = state_->Failure(SQL_HANDLE_STMT, stmt.get(), "the query failed");
        return st.code() == Status::Code::kConnectionLost ? Status::Error(st.message()) : st;
      }
    }
    if (!haveResult || count == 0) {
      return std::unique_ptr<Cursor>(new OdbcCursor(state_, SQL_NULL_HSTMT, {}, {}));
    }

    std::vector<std::string> names(static_cast<size_t>(count));
    std::vector<ColumnInfo> info(static_cast<size_t>(count));
    for (SQLSMALLINT c = 1; c <= count; ++c) {
      std::u16string name(256, u'\0');
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      rc = SQLDescribeColW(stmt.get(), static_cast<SQLUSMALLINT>(c), W(name), static_cast<SQLSMALLINT>(name.size()),
                           &nameLen, &type, &size, &digits, &nullable);
      if (SQL_SUCCEEDED(rc) && nameLen >= static_cast<SQLSMALLINT>(name.size())) {
        name.assign(static_cast<size_t>(nameLen) + 1, u'\0');
        rc = SQLDescribeColW(stmt.get(), static_cast<SQLUSMALLINT>(c), W(name), static_cast<SQLSMALLINT>(name.size()),
                             &nameLen, &type, &size, &digits, &nullable);
      }
      if (!SQL_SUCCEEDED(rc)) return state_->Failure(SQL_HANDLE_STMT, stmt.get(), "describing a column failed");
      name.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLen, 0)), name.size()));
      names[c - 1] = Utf16ToUtf8(name);
      bool isUnsigned = false;
      if (type == SQL_TINYINT || type == SQL_SMALLINT || type == SQL_INTEGER || type == SQL_BIGINT) {
        SQLLEN flag = SQL_FALSE;
        if (SQL_SUCCEEDED(SQLColAttributeW(stmt.get(), static_cast<SQLUSMALLINT>(c), SQL_DESC_UNSIGNED, nullptr, 0,
                                           nullptr, &flag))) {
          isUnsigned = flag == SQL_TRUE;
        }
      }
      info[c - 1].sqlType = type;
      info[c - 1].kind = KindForSqlType(type, isUnsigned);
    }
    return std::unique_ptr<Cursor>(new OdbcCursor(state_, stmt.release(), std::move(names), std::move(info)));
  }

  // One round trip when the session is as the driver believes it: neither
  // in a transaction nor with autocommit switched off. @@in_transaction is
  // MariaDB's; a server without it gets the rollback and the switch
  // unasked.
  bool ResetMysqlSession() {
    std::optional<std::vector<std::string>> state = ReadRow("SELECT @@autocommit, @@in_transaction");
    if (state && state->size() == 2 && (*state)[0] == "1" && (*state)[1] == "0") return true;
    return ExecStatement("ROLLBACK").ok() && ExecStatement("SET autocommit = 1").ok();
  }

  // The first row of a query as texts; nothing when it fails or is empty.
  std::optional<std::vector<std::string>> ReadRow(std::string_view sql) {
    StatusOr<std::unique_ptr<Cursor>> cursor = QueryStatement(sql, {});
    if (!cursor.ok()) return std::nullopt;
    auto& odbc = static_cast<OdbcCursor&>(**cursor);
    StatusOr<bool> next = odbc.NextBlocking();
    std::vector<Value> values;
    if (!next.ok() || !*next || !odbc.Values(values).ok()) return std::nullopt;
    std::vector<std::string> row;
    for (const Value& v : values) {
      switch (v.kind) {
        case Value::Kind::kInt: row.push_back(std::to_string(v.i)); break;
        case Value::Kind::kUint: row.push_back(std::to_string(v.u)); break;
        case Value::Kind::kText: row.emplace_back(v.text); break;
        default: row.emplace_back(); break;
      }
    }
    (void)odbc.NextBlocking();  // to its end: nothing left to cancel
    return row;
  }

  Status Usable() {
    if (state_->broken) return Status::ConnectionLost("the database connection was lost");
    return Status::Ok();
  }

  // Checks before a statement is sent.
  Status Prepare(std::string_view sql, size_t paramCount) {
    if (Status st = Usable(); !st.ok()) return st;
    if (checkMarkers_ && paramCount == 0) {
      if (std::optional<ParameterMarker> m = FindParameterMarker(sql)) {
        return Status::Error("the statement holds the parameter marker \"" + m->text + "\" (at offset " +
                             std::to_string(m->offset) +
                             ") but no parameter values were given; under the driver name \"sqlserver\" "
                             "the text goes to the server unchanged");
      }
    }
    BufferStreaming();
    if (!state_->unreported.ok()) return std::exchange(state_->unreported, Status::Ok());
    return Status::Ok();
  }

  // Only one statement may be active on some drivers' connections.
  void BufferStreaming() {
    if (state_->streaming != nullptr) state_->streaming->BufferBlocking();
  }

  Status AllocStatement(SQLHSTMT& stmt) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, state_->dbc, &stmt))) {
      return state_->Failure(SQL_HANDLE_DBC, state_->dbc, "allocating an ODBC statement failed");
    }
    return Status::Ok();
  }

  Status End(SQLSMALLINT completion) {
    state_->unreported = Status::Ok();
    if (!state_->inTransaction) return Status::Error("no transaction is open on this connection");
    // Ending the transaction ends its cursors.
    if (state_->streaming != nullptr) state_->streaming->CloseBlocking();
    Status result;
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, state_->dbc, completion);
    if (!SQL_SUCCEEDED(rc)) {
      result = state_->Failure(SQL_HANDLE_DBC, state_->dbc,
                               completion == SQL_COMMIT ? "commit failed" : "rollback failed");
      if (result.code() == Status::Code::kConnectionLost) result = Status::Error(result.message());
      // Whatever was reported, the transaction ends here; a failed commit
      // must not be completed later by switching autocommit back on.
      if (completion == SQL_COMMIT && !state_->broken &&
          !SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, state_->dbc, SQL_ROLLBACK))) {
        state_->broken = true;
      }
    }
    state_->inTransaction = false;
    state_->txRolledBack = false;
    if (!state_->broken && !SQL_SUCCEEDED(SQLSetConnectAttr(state_->dbc, SQL_ATTR_AUTOCOMMIT,
                                                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                                            SQL_IS_UINTEGER))) {
      Status st = state_->Failure(SQL_HANDLE_DBC, state_->dbc, "restoring autocommit failed");
      state_->broken = true;
      if (result.ok()) result = Status::Error(st.message());
    }
    return result;
  }

  std::shared_ptr<ConnState> state_;
  bool checkMarkers_;
};

class OdbcDriver final : public BlockingDriver {
 public:
  OdbcDriver(std::string name, OdbcConnectConfig config) : name_(std::move(name)), config_(std::move(config)) {}

  StatusOr<std::unique_ptr<Connection>> ConnectBlocking() const override {
    std::string envError;
    SQLHENV env = Environment(envError);
    if (env == SQL_NULL_HENV) return Status::Error(envError);
    auto state = std::make_shared<ConnState>();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &state->dbc))) {
      state->dbc = SQL_NULL_HDBC;
      return Status::Error("cannot allocate an ODBC connection handle");
    }
    if (config_.loginTimeoutSeconds) {
      SQLSetConnectAttr(state->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(*config_.loginTimeoutSeconds)),
                        SQL_IS_UINTEGER);
    }
    std::u16string connStr = Utf8ToUtf16(config_.connStr);
    SQLRETURN rc = SQLDriverConnectW(state->dbc, nullptr, W(connStr), static_cast<SQLSMALLINT>(connStr.size()),
                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      std::vector<DiagRecord> recs = ReadDiagnostics(SQL_HANDLE_DBC, state->dbc);
      std::string text = JoinDiagnostics(recs, "connecting through ODBC failed");
      // unixODBC takes a Driver= value that names no registered driver for
      // the path of a library, and reports only that it cannot open it.
      const std::string& wanted = config_.driverName;
      std::vector<std::string> registered = RegisteredDrivers(env);
      bool isRegistered = std::any_of(registered.begin(), registered.end(), [&](const std::string& d) {
        return d.size() == wanted.size() && std::equal(d.begin(), d.end(), wanted.begin(), [](char a, char b) {
                 return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
      });
      if (!wanted.empty() && wanted.find('/') == std::string::npos && !isRegistered) {
        std::string known;
        for (const std::string& d : registered) known += (known.empty() ? "" : ", ") + d;
        return Status::Error("the ODBC driver \"" + config_.driverName +
                             "\" is not installed: no driver of that name is registered with the ODBC driver "
                             "manager (registered: " + (known.empty() ? "none" : known) +
                             "); install it, or name the installed one " +
                             (name_ == "odbc" ? "in the Driver keyword" : "with the driver parameter") + " (" + text +
                             ")");
      }
      return Status::Error(text);
    }
    state->connected = true;
    SQLWCHAR dbms[64] = {};
    SQLSMALLINT dbmsLen = 0;
    if (SQL_SUCCEEDED(SQLGetInfoW(state->dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &dbmsLen))) {
      std::string name = Utf16ToUtf8(reinterpret_cast<const char16_t*>(dbms));
      state->mysqlFamily = name == "MariaDB" || name == "MySQL";
    }
    return std::unique_ptr<Connection>(new OdbcConnection(std::move(state), name_ == "mssql"));
  }

  std::string Placeholder(int) const override { return "?"; }

 private:
  std::string name_;
  OdbcConnectConfig config_;
};

}  // namespace

StatusOr<std::shared_ptr<const Driver>> MakeOdbcDriver(std::string_view name, std::string_view connStr) {
  StatusOr<OdbcConnectConfig> config = TranslateOdbcConnStr(name, connStr);
  if (!config.ok()) return config.status();
  return std::shared_ptr<const Driver>(std::make_shared<OdbcDriver>(std::string(name), std::move(*config)));
}

}  // namespace quorvel::db::driver
