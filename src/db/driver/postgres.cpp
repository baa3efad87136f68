// The PostgreSQL driver, on libpq in non-blocking mode: every statement is
// sent and its results read without a thread waiting, the connection's
// socket watched at the calling task's home (runtime/io.hpp).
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
//  - Otherwise the query is cancelled (libpq's cancel request opens a
//    connection of its own and blocks: it runs on the worker pool) and the
//    short remainder still in flight is read and dropped.
//  - A query opened inside a transaction runs under a savepoint, because a
//    cancelled statement aborts the whole transaction: after a cancel the
//    driver rolls back to that savepoint, and the transaction goes on as if
//    the query had never run. When the query ends by itself the savepoint is
//    released.
// A streaming query keeps its statement active on the server, so a client
// may take as long as it likes between rows: nothing on this side times out,
// and the session never sits idle inside a transaction while rows remain.
//
// Waiting for input: libpq reads at most one receive's worth at a time, and
// the event loop reports a socket only when new data arrives, so before
// waiting the driver looks whether data is already there (a poll without
// timeout); otherwise a wait could miss data that arrived earlier.
//
// Errors carry libpq's text for the result, trimmed of its final newline,
// which is what psql prints: "ERROR:  relation \"x\" does not exist", with
// the DETAIL, HINT and LINE lines the server adds.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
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
#include "runtime/io.hpp"

namespace quorvel::db::driver {
namespace {

using runtime::Task;

// The savepoint that guards a query opened inside a transaction.
constexpr const char* kSetSavepoint = "SAVEPOINT quorvel_cursor";
constexpr const char* kReleaseSavepoint = "RELEASE SAVEPOINT quorvel_cursor";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT quorvel_cursor";

// How many already-arrived results Close reads before it prefers a cancel.
constexpr int kCloseReadAhead = 10000;

// Reads CheckAlive makes of what an idle connection received: enough for a
// farewell message and the end of the stream behind it, a bound should the
// socket keep saying it is readable.
constexpr int kIdleReads = 64;

// The session parameters the server reports on every change. A connection
// handed to another user must have them as they were when it opened.
constexpr const char* kReportedParameters[] = {
    "DateStyle", "IntervalStyle", "TimeZone", "client_encoding", "standard_conforming_strings",
    "application_name", "session_authorization", "is_superuser", "default_transaction_read_only",
    "in_hot_standby",
};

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

// SQLSTATEs with which the server announces that it closes the connection:
// admin shutdown, crash shutdown, cannot connect now; and class 08,
// connection exceptions.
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

bool DataWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;  // an error too: let libpq meet it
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
  std::string fatalNotice;        // the server's reason for closing the connection, sent while we were idle
  bool closing = false;           // such a reason came during the latest CheckAlive
  std::vector<std::string> reported;  // kReportedParameters as the connection began
  runtime::FdWatch watch;         // declared after conn: closed before PQfinish

  ~PgSession() { Disconnect(); }

  void Disconnect() {
    watch.Forget();
    if (conn) PQfinish(conn);
    conn = nullptr;
    broken = true;
  }

  bool Usable() const { return conn && !broken && PQstatus(conn) == CONNECTION_OK; }

  static void OnNotice(void* arg, const PGresult* r) {
    // Notices and warnings of client SQL are not ours to print. A FATAL
    // arriving here was sent while the connection was idle, and so was the
    // warning of an immediate or crash shutdown (a termination state): the
    // server's reason for closing it, kept for the error we will report.
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    bool fatal = severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
    if (fatal || IsTerminationState(PQresultErrorField(r, PG_DIAG_SQLSTATE))) {
      auto* s = static_cast<PgSession*>(arg);
      s->fatalNotice = Trimmed(PQresultErrorMessage(r));
      s->closing = true;
    }
  }

  std::string LostMessage() const {
    if (!fatalNotice.empty()) return fatalNotice;
    std::string msg = conn ? Trimmed(PQerrorMessage(conn)) : "";
    return msg.empty() ? "the connection to the server was lost" : msg;
  }

  std::vector<std::string> ReportedNow() const {
    std::vector<std::string> values;
    for (const char* name : kReportedParameters) {
      const char* v = conn ? PQparameterStatus(conn, name) : nullptr;
      values.emplace_back(v ? v : "");
    }
    return values;
  }

  // Before sending: a connection the server has already closed (it restarted
  // or failed over, or an administrator ended the session) is found by
  // reading everything that is pending, so that the statement can go to
  // another connection without having been sent. libpq takes one receive
  // per call and parses none of it, so the server's farewell (FATAL, or a
  // shutdown warning) can hide the end of the stream behind it: read until
  // nothing is left, then parse, which hands a farewell to OnNotice.
  Status CheckAlive() {
    closing = false;
    if (Usable()) {
      for (int reads = 0; reads < kIdleReads && DataWaiting(PQsocket(conn)); ++reads) {
        bool open = PQconsumeInput(conn);
        PQisBusy(conn);
        if (!open) break;
      }
    }
    if (Usable() && !closing) return Status::Ok();
    broken = true;
    return Status::ConnectionLost(LostMessage());
  }

  // After a failed PQsend*: libpq may have written part of the statement
  // before it failed (a long text goes out in pieces), so this is the
  // statement's answer and it is not sent again anywhere.
  Status SendFailure() {
    if (!Usable()) {
      broken = true;
      return Status::Error(LostMessage());
    }
    return Status::Error(Trimmed(PQerrorMessage(conn)));
  }

  // Sends what libpq has queued. False when the connection failed.
  Task<bool> Flush() {
    for (;;) {
      int rc = PQflush(conn);
      if (rc == 0) co_return true;
      if (rc < 0) co_return false;
      // The server may be waiting for us to read before it reads more.
      runtime::Readiness ready = co_await watch.Until(PQsocket(conn), true, true);
      if (ready.readable && !PQconsumeInput(conn)) co_return false;
    }
  }

  // Reads until a whole result (or the end of the statement's results) is
  // there to take. False when the connection failed; libpq then has an
  // error result to hand out.
  Task<bool> AwaitResult() {
    while (PQisBusy(conn)) {
      if (!DataWaiting(PQsocket(conn))) co_await watch.Until(PQsocket(conn), true, false);
      if (!PQconsumeInput(conn)) co_return false;
    }
    co_return true;
  }

  // The next result of the running statement, or null at its end.
  Task<Result> NextResult() {
    if (!conn) co_return Result();
    bool arrived = co_await AwaitResult();
    if (!arrived) {
      // libpq turns a failed connection into an error result, then null.
      broken = true;
    }
    co_return Result(PQgetResult(conn));
  }

  // The error of a failed result. The statement has been sent, so even a
  // termination message as its first result (the server shutting down as it
  // arrived) leaves open whether it ran: never a ConnectionLost.
  Status ErrorOf(const PGresult* r) {
    std::string msg = Trimmed(PQresultErrorMessage(r));
    if (msg.empty() && conn) msg = Trimmed(PQerrorMessage(conn));
    if (msg.empty()) msg = "unknown error from the PostgreSQL client library";
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    lastErrorPrimary = primary ? primary : msg;
    // After a FATAL the server closes the connection, whether or not libpq
    // has read the end of it yet.
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    bool fatal = severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
    if (fatal || !Usable()) broken = true;
    return Status::Error(msg);
  }

  // Deals with a COPY that a statement started; true when `r` was one.
  Task<bool> HandleCopy(const PGresult* r, Status& err) {
    switch (PQresultStatus(r)) {
      case PGRES_COPY_OUT: {
        for (;;) {
          char* buf = nullptr;
          int n = PQgetCopyData(conn, &buf, 1);
          if (n > 0) {
            PQfreemem(buf);
            continue;
          }
          if (n < 0) break;  // done (-1) or failed (-2): the result says which
          if (!DataWaiting(PQsocket(conn))) co_await watch.Until(PQsocket(conn), true, false);
          if (!PQconsumeInput(conn)) break;
        }
        co_return true;
      }
      case PGRES_COPY_IN:
        // The server answers with an error result that carries this reason.
        while (PQputCopyEnd(conn, "COPY FROM STDIN is not supported by this client") == 0) {
          co_await watch.Until(PQsocket(conn), false, true);
        }
        co_await Flush();
        co_return true;
      case PGRES_COPY_BOTH:
        if (err.ok()) err = Status::Error("replication (COPY BOTH) is not supported by this client");
        Disconnect();
        co_return true;
      default:
        co_return false;
    }
  }

  // Reads results until the connection is idle, dropping rows. Returns the
  // first error; `tag` receives the last command tag.
  Task<Status> ReadUntilIdle(std::string* tag = nullptr) {
    Status err;
    while (conn) {
      Result r = co_await NextResult();
      if (!r) break;
      ExecStatusType status = PQresultStatus(r.get());
      bool wasCopy = co_await HandleCopy(r.get(), err);
      if (wasCopy) {
        // nothing more to do with it
      } else if (IsError(status)) {
        if (err.ok()) err = ErrorOf(r.get());
      } else if (tag && status != PGRES_SINGLE_TUPLE) {
        *tag = PQcmdStatus(r.get());
      }
    }
    if (conn && PQstatus(conn) != CONNECTION_OK) broken = true;
    co_return err;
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
        ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_COPY_OUT || status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) return false;
        if (IsError(status)) ErrorOf(r.get());
        if (++n >= maxResults) return false;
      }
      if (!DataWaiting(PQsocket(conn))) return false;
    }
  }

  // Asks the server to cancel the running statement. libpq's cancel request
  // blocks on a connection of its own, so a pool thread sends it.
  Task<bool> Cancel() {
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) co_return false;
    bool sent = co_await runtime::Blocking([cancel] {
      char err[256];
      return PQcancel(cancel, err, sizeof err) == 1;
    });
    PQfreeCancel(cancel);
    co_return sent;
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

  // Sends a statement without parameters; the caller reads its results.
  Task<Status> Send(const char* sql) {
    if (!PQsendQuery(conn, sql)) co_return SendFailure();
    PQsetSingleRowMode(conn);
    bool flushed = co_await Flush();
    if (!flushed) {
      broken = true;
      co_return Status::Error(LostMessage());
    }
    co_return Status::Ok();
  }

  // Runs one statement of our own (or a client's Exec) to its end.
  Task<Status> Run(const char* sql, std::string* tag = nullptr) {
    Status st = co_await Send(sql);
    if (st.ok()) st = co_await ReadUntilIdle(tag);
    AfterStatement(st);
    co_return st;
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
  ~PgCursor() override { Abandon(); }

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
  Task<void> EndStream(Status result) {
    if (s_->streaming == this) s_->streaming = nullptr;
    streamOpen_ = false;
    s_->AfterStatement(result);
    if (guarded_ && s_->Usable() && PQtransactionStatus(s_->conn) == PQTRANS_INTRANS) {
      co_await s_->Run(kReleaseSavepoint);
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

  Task<StatusOr<bool>> Next() override {
    current_.reset();
    onBufferedRow_ = false;
    if (atEnd_) co_return false;
    if (pending_) {
      current_ = std::move(pending_);
      co_return true;
    }
    if (!buffered_.empty()) {
      currentRow_ = std::move(buffered_.front());
      buffered_.pop_front();
      onBufferedRow_ = true;
      co_return true;
    }
    if (!streamOpen_) {
      atEnd_ = true;
      if (!endError_.ok()) co_return std::exchange(endError_, Status::Ok());
      co_return false;
    }
    // The usual case of a long result: the next row has arrived already.
    PGconn* conn = s_->conn;
    if (conn && !PQisBusy(conn)) {
      Result r(PQgetResult(conn));
      if (r && PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
        current_ = std::move(r);
        co_return true;
      }
      StatusOr<bool> end = co_await EndOfRows(std::move(r));
      co_return end;
    }
    Result r = co_await s_->NextResult();
    if (r && PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
      current_ = std::move(r);
      co_return true;
    }
    StatusOr<bool> end = co_await EndOfRows(std::move(r));
    co_return end;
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

  Task<Status> Buffer() override {
    if (!streamOpen_) co_return Status::Ok();
    if (pending_) {
      buffered_.push_back(PackRow(pending_.get()));
      pending_.reset();
    }
    for (;;) {
      Result r = co_await s_->NextResult();
      if (r && PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
        buffered_.push_back(PackRow(r.get()));
        continue;
      }
      StatusOr<bool> end = co_await EndOfRows(std::move(r));
      // Delivered by Next() after the rows before it, as when streaming.
      if (!end.ok()) endError_ = end.status();
      break;
    }
    // Every row is here, followed by the failure if there was one; a
    // connection lost meanwhile shows in Broken() and in the next statement.
    atEnd_ = false;
    co_return Status::Ok();
  }

  Task<void> Close() override {
    Drop();
    if (!streamOpen_) co_return;
    if (!s_->Usable()) {
      Abandon();
      co_return;
    }
    Status drained;
    if (!s_->ReadArrived(kCloseReadAhead)) {
      if (!s_->Usable()) {
        Abandon();
        co_return;
      }
      bool cancelled = co_await s_->Cancel();
      if (!cancelled) {
        // Without a cancel only reading the whole rest would free the
        // connection; dropping it is cheaper.
        Abandon();
        co_return;
      }
      drained = co_await s_->ReadUntilIdle();
    }
    if (guarded_ && s_->Usable() && PQtransactionStatus(s_->conn) == PQTRANS_INERROR) {
      co_await s_->Run(kRollbackToSavepoint);
    }
    co_await EndStream(drained);
  }

  void Abandon() override {
    Drop();
    if (!streamOpen_) return;
    // Ends the stream without talking to the server; the connection is of
    // no further use.
    Detach();
    endError_ = Status::Ok();
    s_->Disconnect();
  }

 private:
  void Drop() {
    pending_.reset();
    current_.reset();
    buffered_.clear();
    onBufferedRow_ = false;
    atEnd_ = true;
    endError_ = Status::Ok();
  }

  // After the last row of the result set: `r` is what came instead of a row
  // (null, the end of the set, an error, a COPY). Reads the rest of the
  // statement's results and frees the connection; false, or the error.
  Task<StatusOr<bool>> EndOfRows(Result r) {
    Status st;
    if (!r) {
      // the statement's results are over
    } else if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
      // The end of the first result set; later statements of the text still
      // run, and their results are read and dropped.
      r.reset();
      st = co_await s_->ReadUntilIdle();
    } else if (IsError(PQresultStatus(r.get()))) {
      st = s_->ErrorOf(r.get());
      r.reset();
      co_await s_->ReadUntilIdle();
    } else {
      co_await s_->HandleCopy(r.get(), st);
      r.reset();
      Status rest = co_await s_->ReadUntilIdle();
      if (st.ok()) st = rest;
    }
    co_await EndStream(st);
    atEnd_ = true;
    if (!st.ok()) co_return st;
    co_return false;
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

  Task<Status> Exec(std::string_view sql) override {
    Status st = CheckNoNul(sql, "the statement");
    if (!st.ok()) co_return st;
    st = co_await Ready();
    if (!st.ok()) co_return st;
    std::string text(sql);
    co_return co_await s_->Run(text.c_str());
  }

  Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql,
                                               const std::vector<std::string>& params) override {
    Status st = CheckNoNul(sql, "the statement");
    for (size_t i = 0; st.ok() && i < params.size(); ++i) {
      st = CheckNoNul(params[i], "parameter $" + std::to_string(i + 1));
    }
    if (!st.ok()) co_return st;
    st = co_await Ready();
    if (!st.ok()) co_return st;

    PGconn* conn = s_->conn;
    bool guarded = PQtransactionStatus(conn) == PQTRANS_INTRANS;
    if (guarded) {
      st = co_await s_->Run(kSetSavepoint);
      if (!st.ok()) co_return st;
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
      co_await cursor->EndStream(st);
      co_return st;
    }
    PQsetSingleRowMode(conn);
    bool flushed = co_await s_->Flush();
    if (!flushed) {
      s_->broken = true;
      st = Status::Error(s_->LostMessage());
      co_await cursor->EndStream(st);
      co_return st;
    }

    // The cursor reads the first result that has columns; statements before
    // it that yield none (SET, INSERT without RETURNING...) just run.
    for (;;) {
      Result r = co_await s_->NextResult();
      if (!r) {
        co_await cursor->EndStream(Status::Ok());
        co_return std::unique_ptr<Cursor>(std::move(cursor));
      }
      ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_SINGLE_TUPLE) {
        cursor->Describe(r.get());
        cursor->StartStreaming(std::move(r));
        co_return std::unique_ptr<Cursor>(std::move(cursor));
      }
      if (status == PGRES_TUPLES_OK) {
        cursor->Describe(r.get());
        r.reset();
        st = co_await s_->ReadUntilIdle();
        co_await cursor->EndStream(st);
        if (!st.ok()) co_return st;
        co_return std::unique_ptr<Cursor>(std::move(cursor));
      }
      if (IsError(status)) {
        st = s_->ErrorOf(r.get());
        r.reset();
        co_await s_->ReadUntilIdle();
        co_await cursor->EndStream(st);
        co_return st;
      }
      co_await s_->HandleCopy(r.get(), st);
      if (!st.ok()) {
        co_await cursor->EndStream(st);
        co_return st;
      }
    }
  }

  Task<Status> Begin() override { co_return co_await Simple("BEGIN"); }

  Task<Status> Commit() override {
    if (s_->streaming) co_await s_->streaming->Close();
    Status st = co_await Ready();
    if (!st.ok()) co_return st;
    std::string reason = s_->abortReason;
    std::string tag;
    st = co_await s_->Run("COMMIT", &tag);
    if (!st.ok()) co_return st;
    // The server ends an aborted transaction on COMMIT with a rollback and no
    // error; the client asked for a commit and must learn that it failed.
    if (tag == "ROLLBACK") {
      co_return Status::Error("transaction rolled back: " +
                              (reason.empty() ? std::string("an earlier statement failed") : reason));
    }
    co_return Status::Ok();
  }

  Task<Status> Rollback() override {
    if (s_->streaming) co_await s_->streaming->Close();
    co_return co_await Simple("ROLLBACK");
  }

  bool Broken() const override { return !s_->Usable(); }

  TxState Transaction() const override {
    if (!s_->conn) return TxState::kUnknown;
    switch (PQtransactionStatus(s_->conn)) {
      case PQTRANS_IDLE:
        return TxState::kNone;
      case PQTRANS_INTRANS:
        return TxState::kOpen;
      case PQTRANS_INERROR:
        return TxState::kAborted;
      default:
        return TxState::kUnknown;
    }
  }

  Task<bool> MakeReusable() override {
    if (s_->streaming || !s_->Usable()) co_return false;
    PGTransactionStatusType tx = PQtransactionStatus(s_->conn);
    if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
      Status rolledBack = co_await s_->Run("ROLLBACK");
      if (!rolledBack.ok()) co_return false;
      tx = PQtransactionStatus(s_->conn);
    }
    if (tx != PQTRANS_IDLE || !s_->Usable()) co_return false;
    if (s_->ReportedNow() != s_->reported) {
      // A client changed a setting of the connection: back to how it began.
      Status reset = co_await s_->Run("RESET ALL");
      if (!reset.ok()) co_return false;
      Status setup = co_await Setup(*s_);
      if (!setup.ok()) co_return false;
      if (s_->ReportedNow() != s_->reported) co_return false;
    }
    co_return true;
  }

  // The settings every connection starts with. Dates are read in ISO style;
  // old servers print floats rounded unless asked for all their digits.
  static Task<Status> Setup(PgSession& s) {
    std::string setup;
    const char* dateStyle = PQparameterStatus(s.conn, "DateStyle");
    if (!dateStyle || std::strncmp(dateStyle, "ISO", 3) != 0) setup += "SET DateStyle = ISO;";
    if (PQserverVersion(s.conn) < 120000) setup += "SET extra_float_digits = 3;";
    if (setup.empty()) co_return Status::Ok();
    co_return co_await s.Run(setup.c_str());
  }

 private:
  // A statement needs the connection to itself: a cursor still streaming on
  // it keeps its rows in memory from here on.
  Task<Status> Ready() {
    if (s_->streaming) co_await s_->streaming->Buffer();
    co_return s_->CheckAlive();
  }

  Task<Status> Simple(const char* sql) {
    Status st = co_await Ready();
    if (!st.ok()) co_return st;
    co_return co_await s_->Run(sql);
  }

  std::shared_ptr<PgSession> s_;
};

// Whether libpq could resolve every host of the string without a name
// lookup: numeric addresses, Unix socket directories, or hostaddr given.
// libpq resolves names synchronously even when connecting without blocking.
bool ResolvesWithoutLookup(PQconninfoOption* options) {
  std::string host, hostaddr;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "host") == 0) host = o->val;
    if (std::strcmp(o->keyword, "hostaddr") == 0) hostaddr = o->val;
  }
  if (!hostaddr.empty()) return true;
  if (host.empty()) return true;  // the default Unix socket
  size_t start = 0;
  while (start <= host.size()) {
    size_t comma = host.find(',', start);
    std::string one = host.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? host.size() + 1 : comma + 1;
    if (one.empty() || one[0] == '/' || one[0] == '@') continue;
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, one.c_str(), &a4) == 1 || inet_pton(AF_INET6, one.c_str(), &a6) == 1) continue;
    return false;
  }
  return true;
}

class PgDriver final : public Driver {
 public:
  PgDriver(std::string connStr, bool connectInPlace, std::chrono::milliseconds connectTimeout)
      : connStr_(std::move(connStr)), connectInPlace_(connectInPlace), connectTimeout_(connectTimeout) {}

  Task<StatusOr<std::unique_ptr<Connection>>> Connect() const override {
    auto session = std::make_shared<PgSession>();
    Status st;
    if (connectInPlace_) {
      st = co_await ConnectInPlace(*session);
    } else {
      st = co_await ConnectOnPool(*session);
    }
    if (!st.ok()) co_return st;
    session->broken = false;
    PQsetNoticeReceiver(session->conn, &PgSession::OnNotice, session.get());
    if (PQsetnonblocking(session->conn, 1) != 0) {
      co_return Status::Error("cannot switch the PostgreSQL connection to non-blocking mode");
    }
    st = co_await PgConnection::Setup(*session);
    if (!st.ok()) co_return st;
    session->reported = session->ReportedNow();
    co_return std::unique_ptr<Connection>(std::make_unique<PgConnection>(std::move(session)));
  }

  std::string Placeholder(int n) const override { return "$" + std::to_string(n); }

 private:
  // The client's string is expanded by libpq as it stands; only the client
  // encoding is forced, since every text here is UTF-8.
  PGconn* Start(bool blocking) const {
    const char* keywords[] = {"dbname", "client_encoding", nullptr};
    const char* values[] = {connStr_.c_str(), "UTF8", nullptr};
    return blocking ? PQconnectdbParams(keywords, values, 1) : PQconnectStartParams(keywords, values, 1);
  }

  static Status Failed(PGconn* conn) {
    std::string msg = Trimmed(PQerrorMessage(conn));
    return Status::Error(msg.empty() ? "cannot connect to PostgreSQL" : msg);
  }

  Task<Status> ConnectOnPool(PgSession& s) const {
    s.conn = co_await runtime::Blocking([this] { return Start(true); });
    if (!s.conn) co_return Status::Error("out of memory while connecting to PostgreSQL");
    if (PQstatus(s.conn) != CONNECTION_OK) co_return Failed(s.conn);
    co_return Status::Ok();
  }

  // libpq's connection steps, each waited for on the socket. libpq applies
  // connect_timeout only when it waits itself, so the deadline is kept here.
  Task<Status> ConnectInPlace(PgSession& s) const {
    s.conn = Start(false);
    if (!s.conn) co_return Status::Error("out of memory while connecting to PostgreSQL");
    if (PQstatus(s.conn) == CONNECTION_BAD) co_return Failed(s.conn);
    auto deadline = std::chrono::steady_clock::now() + connectTimeout_;
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    for (;;) {
      if (poll == PGRES_POLLING_OK) break;
      if (poll == PGRES_POLLING_FAILED) co_return Failed(s.conn);
      auto left = std::chrono::milliseconds(-1);
      if (connectTimeout_.count() > 0) {
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) left = std::chrono::milliseconds(0);
      }
      // libpq may move to another socket between steps (another host or
      // address, a retry without TLS): a fresh registration each time.
      runtime::FdWatch watch;
      runtime::Readiness ready = co_await watch.Until(PQsocket(s.conn), poll == PGRES_POLLING_READING,
                                                      poll == PGRES_POLLING_WRITING, left);
      if (ready.timedOut) co_return Status::Error("timeout expired while connecting to PostgreSQL");
      poll = PQconnectPoll(s.conn);
    }
    co_return Status::Ok();
  }

  std::string connStr_;
  bool connectInPlace_;
  std::chrono::milliseconds connectTimeout_;  // 0: none
};

}  // namespace

StatusOr<std::shared_ptr<const Driver>> MakePostgresDriver(std::string_view connStr) {
  // libpq's own texts would quote the string, password and all.
  if (Status st = CheckPostgresConnStr(connStr); !st.ok()) return st;
  std::string text(connStr);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), nullptr);
  if (!options) return Status::Error("out of memory while parsing the connection string");
  bool inPlace = ResolvesWithoutLookup(options);
  long timeoutSeconds = 0;
  bool severalHosts = false;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "connect_timeout") == 0) timeoutSeconds = std::atol(o->val);
    if ((std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0) &&
        std::strchr(o->val, ',')) {
      severalHosts = true;
    }
  }
  PQconninfoFree(options);
  // libpq gives up on one host and tries the next when connect_timeout
  // passes only while it waits itself; the deadline kept in place would end
  // the whole attempt at the first host that does not answer (a primary
  // that vanished), and a failover would never reach the others.
  if (severalHosts && timeoutSeconds > 0) inPlace = false;
  // libpq takes a timeout below 2 s as 2 s.
  if (timeoutSeconds > 0 && timeoutSeconds < 2) timeoutSeconds = 2;
  return std::shared_ptr<const Driver>(
      std::make_shared<PgDriver>(std::move(text), inPlace, std::chrono::seconds(timeoutSeconds)));
}

}  // namespace quorvel::db::driver
