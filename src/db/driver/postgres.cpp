// The PostgreSQL driver, on libpq.
//
// Statements go out through the simple query protocol (one text may hold
// several statements, as in psql); queries with bind parameters use the
// extended protocol with text parameters. Results are read in single-row mode,
// so a cursor over a huge table holds one row at a time, and Exec drops rows
// as they arrive.
//
// Ending a cursor early must neither read a huge remainder nor cost the
// client its transaction:
//  - Close first takes whatever part of the result has already arrived
//    without waiting; when the result ends there, nothing else is needed (the
//    usual case for short results, such as an INSERT ... RETURNING).
//  - Otherwise the query is cancelled and the short remainder still in
//    flight is read and dropped.
//  - A query opened inside a transaction runs under a savepoint, because a
//    cancelled statement aborts the whole transaction: after a cancel the
//    driver rolls back to that savepoint, and the transaction goes on as if
//    the query had never run. When the query ends by itself the savepoint is
//    released.
// A streaming query keeps its statement active on the server, so a client
// may take as long as it likes between rows: nothing on this side times out,
// and the session never sits idle inside a transaction while rows remain.
//
// Errors carry libpq's text for the result, trimmed of its final newline,
// which is what psql prints: "ERROR:  relation \"x\" does not exist", with
// the DETAIL, HINT and LINE lines the server adds.
#include <libpq-fe.h>
#include <poll.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/driver/driver.hpp"
#include "db/driver/postgres_connstr.hpp"
#include "db/driver/postgres_values.hpp"

namespace quorvel::db::driver {
namespace {

// The savepoint that guards a query opened inside a transaction.
constexpr const char* kSetSavepoint = "SAVEPOINT quorvel_cursor";
constexpr const char* kReleaseSavepoint = "RELEASE SAVEPOINT quorvel_cursor";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT quorvel_cursor";

// How many already-arrived results Close reads before it prefers a cancel.
constexpr int kCloseReadAhead = 10000;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.pop_back();
  }
  return s;
}

bool IsError(ExecStatusType status) {
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
}

// SQLSTATEs with which the server announces that it closes the connection
// without running what it was sent: admin shutdown, crash shutdown, cannot
// connect now; and class 08, connection exceptions.
bool IsTerminationState(const char* state) {
  if (!state) return false;
  std::string_view s(state);
  return s == "57P01" || s == "57P02" || s == "57P03" || s.substr(0, 2) == "08";
}

Status CheckNoNul(std::string_view text, const std::string& what) {
  if (text.find('\0') != std::string_view::npos) {
    return Status::Error(what + " contains a NUL byte, which PostgreSQL does not accept");
  }
  return Status::Ok();
}

class PgCursor;

// One libpq connection and what the driver knows about it. Shared by the
// Connection and its cursors, so a cursor outliving its Connection is safe.
struct PgSession {
  PGconn* conn = nullptr;
  bool broken = false;
  PgCursor* streaming = nullptr;  // the cursor whose query still occupies the connection
  std::string abortReason;        // why the open transaction is aborted, once it is
  std::string lastErrorPrimary;   // primary text of the latest error
  std::string fatalNotice;        // a FATAL message the server sent while we were idle

  ~PgSession() { Disconnect(); }

  void Disconnect() {
    if (conn) PQfinish(conn);
    conn = nullptr;
    broken = true;
  }

  bool Usable() const { return conn && !broken && PQstatus(conn) == CONNECTION_OK; }

  static void OnNotice(void* arg, const PGresult* r) {
    // Notices and warnings of client SQL are not ours to print. A FATAL
    // arriving here was sent while the connection was idle: the server's
    // reason for closing it, kept for the error we will report.
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
      static_cast<PgSession*>(arg)->fatalNotice = Trimmed(PQresultErrorMessage(r));
    }
  }

  std::string LostMessage() const {
    if (!fatalNotice.empty()) return fatalNotice;
    std::string msg = conn ? Trimmed(PQerrorMessage(conn)) : "";
    return msg.empty() ? "the connection to the server was lost" : msg;
  }

  // Before sending: a connection the server has already closed (it restarted,
  // or an administrator ended the session) is found by reading what is
  // pending, so the statement can be retried elsewhere without having run.
  Status CheckAlive() {
    if (conn && !broken && PQstatus(conn) == CONNECTION_OK) PQconsumeInput(conn);
    if (Usable()) return Status::Ok();
    broken = true;
    return Status::ConnectionLost(LostMessage());
  }

  // After a failed PQsend*: nothing reached the server.
  Status SendFailure() {
    if (!Usable()) {
      broken = true;
      return Status::ConnectionLost(LostMessage());
    }
    return Status::Error(Trimmed(PQerrorMessage(conn)));
  }

  // The error of a failed result. `first` says that no other result of the
  // statement came before it, so a termination notice means it never ran.
  Status ErrorOf(const PGresult* r, bool first) {
    std::string msg = Trimmed(PQresultErrorMessage(r));
    if (msg.empty() && conn) msg = Trimmed(PQerrorMessage(conn));
    if (msg.empty()) msg = "unknown error from the PostgreSQL client library";
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    lastErrorPrimary = primary ? primary : msg;
    // After a FATAL the server closes the connection, whether or not libpq
    // has read the end of it yet.
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    bool fatal = severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
    if (fatal || !Usable()) {
      broken = true;
      if (first && IsTerminationState(PQresultErrorField(r, PG_DIAG_SQLSTATE))) {
        return Status::ConnectionLost(msg);
      }
    }
    return Status::Error(msg);
  }

  // Deals with a COPY that a statement started; true when `r` was one.
  bool HandleCopy(const PGresult* r, Status& err) {
    switch (PQresultStatus(r)) {
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
        return true;
      }
      case PGRES_COPY_IN:
        // The server answers with an error result that carries this reason.
        PQputCopyEnd(conn, "COPY FROM STDIN is not supported by this client");
        return true;
      case PGRES_COPY_BOTH:
        if (err.ok()) err = Status::Error("replication (COPY BOTH) is not supported by this client");
        Disconnect();
        return true;
      default:
        return false;
    }
  }

  // Reads results until the connection is idle, dropping rows. Returns the
  // first error; `tag` receives the last command tag.
  Status ReadUntilIdle(bool first, std::string* tag = nullptr) {
    Status err;
    while (conn) {
      Result r(PQgetResult(conn));
      if (!r) break;
      ExecStatusType status = PQresultStatus(r.get());
      if (HandleCopy(r.get(), err)) {
        // nothing more to do with it
      } else if (IsError(status)) {
        if (err.ok()) err = ErrorOf(r.get(), first);
      } else if (tag && status != PGRES_SINGLE_TUPLE) {
        *tag = PQcmdStatus(r.get());
      }
      first = false;
    }
    if (conn && PQstatus(conn) != CONNECTION_OK) broken = true;
    return err;
  }

  // Takes the results that have already arrived, without waiting for more.
  // True when the connection became idle.
  bool ReadArrived(int maxResults) {
    int n = 0;
    for (;;) {
      if (!PQconsumeInput(conn)) return false;
      while (!PQisBusy(conn)) {
        Result r(PQgetResult(conn));
        if (!r) return true;
        Status ignored;
        if (HandleCopy(r.get(), ignored)) {
          if (!conn) return false;
        } else if (IsError(PQresultStatus(r.get()))) {
          ErrorOf(r.get(), false);
        }
        if (++n >= maxResults) return false;
      }
      pollfd pfd{PQsocket(conn), POLLIN, 0};
      if (poll(&pfd, 1, 0) <= 0) return false;
    }
  }

  bool Cancel() {
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) return false;
    char err[256];
    int ok = PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
    return ok == 1;
  }

  // Keeps track of why an open transaction is aborted, for the COMMIT that
  // the server turns into a rollback.
  void AfterStatement(const Status& result) {
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
      broken = true;
      return;
    }
    switch (PQtransactionStatus(conn)) {
      case PQTRANS_INERROR:
        if (abortReason.empty()) abortReason = result.ok() ? "an earlier statement failed" : lastErrorPrimary;
        break;
      case PQTRANS_IDLE:
      case PQTRANS_INTRANS:
        abortReason.clear();
        break;
      default:
        break;
    }
  }

  // Runs one statement of our own (or a client's Exec) to its end.
  Status Run(const std::string& sql, std::string* tag = nullptr) {
    if (!PQsendQuery(conn, sql.c_str())) return SendFailure();
    PQsetSingleRowMode(conn);
    Status st = ReadUntilIdle(true, tag);
    AfterStatement(st);
    return st;
  }
};

// One cell of a row: a view of the value's text, or NULL.
struct Cell {
  std::string_view text;
  bool null = true;
};

class PgCursor final : public Cursor {
 public:
  PgCursor(std::shared_ptr<PgSession> session, bool guarded, bool isoDates)
      : s_(std::move(session)), guarded_(guarded), isoDates_(isoDates) {}
  ~PgCursor() override { Close(); }

  // The row description, from the first result of the result set.
  void Describe(const PGresult* r) {
    int n = PQnfields(r);
    columns_.reserve(n);
    types_.reserve(n);
    for (int i = 0; i < n; ++i) {
      columns_.emplace_back(PQfname(r, i));
      types_.push_back(PQftype(r, i));
    }
    bytes_.resize(n);
  }

  // The query occupies the connection until its results are read.
  void StartStreaming(Result firstRow) {
    pending_ = std::move(firstRow);
    streamOpen_ = true;
    s_->streaming = this;
  }

  // The connection is idle again: release what guarded the query.
  void EndStream(const Status& result) {
    if (s_->streaming == this) s_->streaming = nullptr;
    streamOpen_ = false;
    s_->AfterStatement(result);
    if (guarded_ && s_->Usable() && PQtransactionStatus(s_->conn) == PQTRANS_INTRANS) {
      s_->Run(kReleaseSavepoint);
    }
    guarded_ = false;
  }

  // The connection goes away under the cursor.
  void Detach() {
    if (s_->streaming == this) s_->streaming = nullptr;
    if (streamOpen_) endError_ = Status::Error("the connection was closed while the query was being read");
    streamOpen_ = false;
    guarded_ = false;
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  StatusOr<bool> Next() override {
    current_.reset();
    onBufferedRow_ = false;
    if (atEnd_) return false;
    if (pending_) {
      current_ = std::move(pending_);
      return true;
    }
    if (!buffered_.empty()) {
      currentRow_ = std::move(buffered_.front());
      buffered_.pop_front();
      onBufferedRow_ = true;
      return true;
    }
    if (!streamOpen_) {
      atEnd_ = true;
      if (!endError_.ok()) return std::exchange(endError_, Status::Ok());
      return false;
    }
    StatusOr<Result> row = ReadRow();
    if (!row.ok()) {
      atEnd_ = true;
      return row.status();
    }
    if (!*row) {
      atEnd_ = true;
      return false;
    }
    current_ = std::move(*row);
    return true;
  }

  Status Values(std::vector<Value>& out) override {
    cells_.assign(columns_.size(), Cell{});
    if (current_) {
      for (size_t i = 0; i < columns_.size(); ++i) {
        int col = static_cast<int>(i);
        if (PQgetisnull(current_.get(), 0, col)) continue;
        cells_[i] = Cell{std::string_view(PQgetvalue(current_.get(), 0, col),
                                          static_cast<size_t>(PQgetlength(current_.get(), 0, col))),
                         false};
      }
    } else if (onBufferedRow_) {
      UnpackRow(currentRow_, cells_);
    } else {
      return Status::Error("the cursor is not on a row");
    }
    out.assign(columns_.size(), Value{});
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (cells_[i].null) continue;  // Value{} is kNull
      out[i] = DecodePostgresValue(types_[i], cells_[i].text, isoDates_, bytes_[i]);
    }
    return Status::Ok();
  }

  Status Buffer() override {
    if (!streamOpen_) return Status::Ok();
    if (pending_) {
      buffered_.push_back(PackRow(pending_.get()));
      pending_.reset();
    }
    for (;;) {
      StatusOr<Result> row = ReadRow();
      if (!row.ok()) {
        // Delivered by Next() after the rows before it, as when streaming.
        endError_ = row.status();
        break;
      }
      if (!*row) break;
      buffered_.push_back(PackRow(row->get()));
    }
    // Every row is here, followed by the failure if there was one; a
    // connection lost meanwhile shows in Broken() and in the next statement.
    return Status::Ok();
  }

  void Close() override {
    pending_.reset();
    current_.reset();
    buffered_.clear();
    onBufferedRow_ = false;
    atEnd_ = true;
    endError_ = Status::Ok();
    if (!streamOpen_) return;
    // Ends the stream without talking to the server.
    auto abandon = [this] {
      Detach();
      endError_ = Status::Ok();
    };
    if (!s_->Usable()) return abandon();
    Status drained;
    if (!s_->ReadArrived(kCloseReadAhead)) {
      if (!s_->Usable()) return abandon();
      if (!s_->Cancel()) {
        // Without a cancel only reading the whole rest would free the
        // connection; dropping it is cheaper.
        abandon();
        s_->Disconnect();
        return;
      }
      drained = s_->ReadUntilIdle(false);
    }
    if (guarded_ && s_->Usable() && PQtransactionStatus(s_->conn) == PQTRANS_INERROR) {
      s_->Run(kRollbackToSavepoint);
    }
    EndStream(drained);
  }

 private:
  // Reads the next row of the result set; a null Result at its end.
  StatusOr<Result> ReadRow() {
    Result r(PQgetResult(s_->conn));
    if (!r) {
      EndStream(Status::Ok());
      return Result();
    }
    ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_SINGLE_TUPLE) return r;
    Status st;
    if (status == PGRES_TUPLES_OK) {
      // The end of the first result set; later statements of the text still
      // run, and their results are read and dropped.
      st = s_->ReadUntilIdle(false);
    } else if (IsError(status)) {
      st = s_->ErrorOf(r.get(), false);
      r.reset();
      s_->ReadUntilIdle(false);
    } else {
      s_->HandleCopy(r.get(), st);
      Status rest = s_->ReadUntilIdle(false);
      if (st.ok()) st = rest;
    }
    EndStream(st);
    if (!st.ok()) return st;
    return Result();
  }

  // Buffered rows: per column a 4-byte length (-1 for NULL) and the bytes.
  static std::string PackRow(const PGresult* r) {
    std::string out;
    int n = PQnfields(r);
    for (int i = 0; i < n; ++i) {
      int32_t len = PQgetisnull(r, 0, i) ? -1 : PQgetlength(r, 0, i);
      out.append(reinterpret_cast<const char*>(&len), sizeof len);
      if (len > 0) out.append(PQgetvalue(r, 0, i), static_cast<size_t>(len));
    }
    return out;
  }

  static void UnpackRow(const std::string& row, std::vector<Cell>& cells) {
    size_t pos = 0;
    for (Cell& cell : cells) {
      int32_t len;
      std::memcpy(&len, row.data() + pos, sizeof len);
      pos += sizeof len;
      if (len < 0) continue;
      cell = Cell{std::string_view(row.data() + pos, static_cast<size_t>(len)), false};
      pos += static_cast<size_t>(len);
    }
  }

  std::shared_ptr<PgSession> s_;
  bool guarded_;       // a savepoint guards the query (opened inside a transaction)
  bool isoDates_;      // dates were printed in ISO style when the query started
  bool streamOpen_ = false;
  bool atEnd_ = false;
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  Result pending_;     // the first row, read when the query was opened
  Result current_;     // the current row while streaming
  std::deque<std::string> buffered_;
  std::string currentRow_;  // the current row once buffered
  bool onBufferedRow_ = false;
  Status endError_;    // the failure that follows the buffered rows
  std::vector<Cell> cells_;
  std::vector<std::string> bytes_;  // decoded bytea per column
};

class PgConnection final : public Connection {
 public:
  explicit PgConnection(std::shared_ptr<PgSession> session) : s_(std::move(session)) {}
  ~PgConnection() override {
    if (s_->streaming) s_->streaming->Detach();
    s_->Disconnect();
  }

  Status Exec(std::string_view sql) override {
    Status st = CheckNoNul(sql, "the statement");
    if (!st.ok()) return st;
    st = Ready();
    if (!st.ok()) return st;
    return s_->Run(std::string(sql));
  }

  StatusOr<std::unique_ptr<Cursor>> Query(std::string_view sql,
                                          const std::vector<std::string>& params) override {
    Status st = CheckNoNul(sql, "the statement");
    for (size_t i = 0; st.ok() && i < params.size(); ++i) {
      st = CheckNoNul(params[i], "parameter $" + std::to_string(i + 1));
    }
    if (!st.ok()) return st;
    st = Ready();
    if (!st.ok()) return st;

    PGconn* conn = s_->conn;
    bool guarded = PQtransactionStatus(conn) == PQTRANS_INTRANS;
    if (guarded) {
      st = s_->Run(kSetSavepoint);
      if (!st.ok()) return st;
    }
    const char* dateStyle = PQparameterStatus(conn, "DateStyle");
    bool isoDates = dateStyle && std::strncmp(dateStyle, "ISO", 3) == 0;
    auto cursor = std::make_unique<PgCursor>(s_, guarded, isoDates);

    std::string text(sql);
    int sent;
    if (params.empty()) {
      sent = PQsendQuery(conn, text.c_str());
    } else {
      std::vector<const char*> values;
      values.reserve(params.size());
      for (const std::string& p : params) values.push_back(p.c_str());
      sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    }
    if (!sent) {
      st = s_->SendFailure();
      cursor->EndStream(st);
      return st;
    }
    PQsetSingleRowMode(conn);

    // The cursor reads the first result that has columns; statements before
    // it that yield none (SET, INSERT without RETURNING...) just run.
    bool first = true;
    for (;;) {
      Result r(PQgetResult(conn));
      if (!r) {
        cursor->EndStream(Status::Ok());
        return std::unique_ptr<Cursor>(std::move(cursor));
      }
      ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_SINGLE_TUPLE) {
        cursor->Describe(r.get());
        cursor->StartStreaming(std::move(r));
        return std::unique_ptr<Cursor>(std::move(cursor));
      }
      if (status == PGRES_TUPLES_OK) {
        cursor->Describe(r.get());
        st = s_->ReadUntilIdle(false);
        cursor->EndStream(st);
        if (!st.ok()) return st;
        return std::unique_ptr<Cursor>(std::move(cursor));
      }
      if (IsError(status)) {
        st = s_->ErrorOf(r.get(), first);
        r.reset();
        s_->ReadUntilIdle(false);
        cursor->EndStream(st);
        return st;
      }
      s_->HandleCopy(r.get(), st);
      if (!st.ok()) {
        cursor->EndStream(st);
        return st;
      }
      first = false;
    }
  }

  Status Begin() override { return Simple("BEGIN"); }

  Status Commit() override {
    if (s_->streaming) s_->streaming->Close();
    Status st = Ready();
    if (!st.ok()) return st;
    std::string reason = s_->abortReason;
    std::string tag;
    st = s_->Run("COMMIT", &tag);
    if (!st.ok()) return st;
    // The server ends an aborted transaction on COMMIT with a rollback and no
    // error; the client asked for a commit and must learn that it failed.
    if (tag == "ROLLBACK") {
      return Status::Error("transaction rolled back: " +
                           (reason.empty() ? std::string("an earlier statement failed") : reason));
    }
    return Status::Ok();
  }

  Status Rollback() override {
    if (s_->streaming) s_->streaming->Close();
    return Simple("ROLLBACK");
  }

  bool Broken() const override { return !s_->Usable(); }

  bool StartExec(std::string_view sql) override {
    // Left to Exec: a cursor still streaming (it must be buffered first), a
    // text with a NUL (refused with a message), and COPY, whose data libpq
    // hands over in calls that would block.
    if (s_->streaming || sql.find('\0') != std::string_view::npos || MentionsCopy(sql)) return false;
    if (!s_->CheckAlive().ok()) return false;
    PGconn* conn = s_->conn;
    if (PQsetnonblocking(conn, 1) != 0) return false;
    asyncText_.assign(sql);
    if (!PQsendQuery(conn, asyncText_.c_str())) {
      // Nothing went out; Exec will meet the same failure and report it.
      (void)s_->SendFailure();
      if (s_->conn) PQsetnonblocking(conn, 0);
      return false;
    }
    PQsetSingleRowMode(conn);
    asyncError_ = Status::Ok();
    asyncFirst_ = true;
    return true;
  }

  int Socket() const override { return s_->conn ? PQsocket(s_->conn) : -1; }

  Wait ContinueExec(Status& result) override {
    PGconn* conn = s_->conn;
    int flushed = conn ? PQflush(conn) : -1;
    if (flushed == 1) return Wait::kWrite;
    if (flushed < 0 || !PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK) {
      // The connection failed: libpq turns that into an error result at
      // once, blocking or not.
      if (conn) {
        PQsetnonblocking(conn, 0);
        Status st = s_->ReadUntilIdle(asyncFirst_);
        if (asyncError_.ok()) asyncError_ = st;
      } else if (asyncError_.ok()) {
        asyncError_ = Status::Error(s_->LostMessage());
      }
      return FinishExec(result);
    }
    while (!PQisBusy(conn)) {
      Result r(PQgetResult(conn));
      if (!r) return FinishExec(result);
      ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_COPY_OUT || status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
        // A COPY the text did not show (a rule, say): finished blocking.
        PQsetnonblocking(conn, 0);
        s_->HandleCopy(r.get(), asyncError_);
        r.reset();
        Status rest = s_->ReadUntilIdle(false);
        if (asyncError_.ok()) asyncError_ = rest;
        return FinishExec(result);
      }
      if (IsError(status) && asyncError_.ok()) asyncError_ = s_->ErrorOf(r.get(), asyncFirst_);
      asyncFirst_ = false;
    }
    return Wait::kRead;
  }

  void AbandonExec() override { s_->Disconnect(); }

 private:
  static bool MentionsCopy(std::string_view sql) {
    for (size_t i = 0; i + 4 <= sql.size(); ++i) {
      if ((sql[i] | 0x20) == 'c' && (sql[i + 1] | 0x20) == 'o' && (sql[i + 2] | 0x20) == 'p' &&
          (sql[i + 3] | 0x20) == 'y') {
        return true;
      }
    }
    return false;
  }

  Wait FinishExec(Status& result) {
    if (s_->conn) {
      PQsetnonblocking(s_->conn, 0);
      if (PQstatus(s_->conn) != CONNECTION_OK) s_->broken = true;
    }
    s_->AfterStatement(asyncError_);
    result = std::exchange(asyncError_, Status::Ok());
    asyncText_.clear();
    return Wait::kDone;
  }

  // A statement needs the connection to itself: a cursor still streaming on
  // it keeps its rows in memory from here on.
  Status Ready() {
    if (s_->streaming) s_->streaming->Buffer();
    return s_->CheckAlive();
  }

  Status Simple(const char* sql) {
    Status st = Ready();
    if (!st.ok()) return st;
    return s_->Run(sql);
  }

  std::shared_ptr<PgSession> s_;
  // The statement in flight without a blocked thread.
  std::string asyncText_;
  Status asyncError_;
  bool asyncFirst_ = true;
};

class PgDriver final : public Driver {
 public:
  explicit PgDriver(std::string connStr) : connStr_(std::move(connStr)) {}

  StatusOr<std::unique_ptr<Connection>> Connect() const override {
    // The client's string is expanded by libpq as it stands; only the client
    // encoding is forced, since every text here is UTF-8.
    const char* keywords[] = {"dbname", "client_encoding", nullptr};
    const char* values[] = {connStr_.c_str(), "UTF8", nullptr};
    auto session = std::make_shared<PgSession>();
    session->conn = PQconnectdbParams(keywords, values, 1);
    if (!session->conn) return Status::Error("out of memory while connecting to PostgreSQL");
    if (PQstatus(session->conn) != CONNECTION_OK) {
      return Status::Error(Trimmed(PQerrorMessage(session->conn)));
    }
    session->broken = false;
    PQsetNoticeReceiver(session->conn, &PgSession::OnNotice, session.get());

    // Dates are read in ISO style; old servers print floats rounded unless
    // asked for all their digits.
    std::string setup;
    const char* dateStyle = PQparameterStatus(session->conn, "DateStyle");
    if (!dateStyle || std::strncmp(dateStyle, "ISO", 3) != 0) setup += "SET DateStyle = ISO;";
    if (PQserverVersion(session->conn) < 120000) setup += "SET extra_float_digits = 3;";
    if (!setup.empty()) {
      Status st = session->Run(setup);
      if (!st.ok()) return st;
    }
    return std::unique_ptr<Connection>(std::make_unique<PgConnection>(std::move(session)));
  }

  std::string Placeholder(int n) const override { return "$" + std::to_string(n); }

 private:
  std::string connStr_;
};

}  // namespace

StatusOr<std::shared_ptr<const Driver>> MakePostgresDriver(std::string_view connStr) {
  // libpq's own texts would quote the string, password and all.
  if (Status st = CheckPostgresConnStr(connStr); !st.ok()) return st;
  return std::shared_ptr<const Driver>(std::make_shared<PgDriver>(std::string(connStr)));
}

}  // namespace quorvel::db::driver
