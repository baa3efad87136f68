// The MySQL/MariaDB driver, on MariaDB Connector/C and its text protocol,
// through the library's non-blocking calls: every statement is sent and its
// results read without a thread waiting, the connection's socket watched at
// the calling task's home (runtime/io.hpp).
//
// Values: the text protocol delivers every value as text, which is passed on
// as it is (kText; kBytes for string columns of the binary character set);
// NULL is kNull.
//
// Bound parameters (used by the password lookup) are filled in on the client:
// each becomes a string literal escaped by the client library for the
// connection's character set and sql_mode (see mysql_sql.hpp), so results
// still come as text and nothing of a parameter can change the statement.
//
// Cursors stream (mysql_use_result): the first row is answered without the
// rest being read. While a client pauses between fetches the server sits
// blocked writing the result and would give up after net_write_timeout, so
// every connection raises it to outlive any session (unless the connection
// string sets it). Ending a cursor before its last row must not read the
// remainder, which can be millions of rows:
//  - outside a transaction the connection is shut down and reported broken;
//    the layer above drops it and the server abandons the statement;
//  - inside a transaction (ours, or one the client opened with SQL, or with
//    autocommit off) closing the connection would roll the transaction back,
//    so a second short-lived connection sends KILL QUERY, which aborts only
//    the statement, and the short remainder already under way is read.
//
// Transaction state: the server reports it (and autocommit, and whether a
// tracked session setting changed) in the status flags of every OK and EOF
// packet, so Transaction() and MakeReusable() cost no round trip. An error
// packet carries no flags, though: after a failed statement the library
// still shows the state from before it, while the server may have rolled the
// whole transaction back (a deadlock victim) or, with autocommit off, begun
// one. So after every error from the server an empty statement (DO 0) brings
// the flags up to date.
//
// Time-outs: the connection string's timeout, readTimeout and writeTimeout
// are the library's own; it asks for them with MYSQL_WAIT_TIMEOUT, and a
// wait that runs out is handed back to it as such.
//
// Connection loss: before each statement the socket is checked; a server
// that has closed it makes the statement fail with Status::ConnectionLost
// (nothing was sent, so the layer may retry it). The client library's
// automatic reconnect stays off: it would silently lose session state and
// transactions. LOAD DATA LOCAL is disabled: clients run arbitrary SQL, and
// the server must not be able to read this host's files.
#include <arpa/inet.h>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/driver/driver.hpp"
#include "db/driver/mysql_dsn.hpp"
#include "db/driver/mysql_sql.hpp"
#include "runtime/io.hpp"

namespace quorvel::db::driver {
namespace {

using runtime::Task;
using std::chrono::milliseconds;

// Longer than a session can live (a day, plus the sweep's period).
constexpr unsigned kStreamWriteTimeoutSeconds = 2 * 24 * 3600;

// A statement that does nothing, for the status flags of its answer.
constexpr std::string_view kNothing = "DO 0";

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

Status ErrorOf(MYSQL* m) {
  return Status::Error("Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) +
                       "): " + mysql_error(m));
}

// Errors after which the connection cannot be used again.
bool IsConnectionError(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return true;
    default:
      return false;
  }
}

std::string Quote(MYSQL* m, std::string_view value) {
  std::string out(2 * value.size() + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(m, out.data() + 1, value.data(), value.size());
  out.resize(n + 1);
  out.push_back('\'');
  return out;
}

bool IsPlainNumber(std::string_view v) {
  size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  bool digits = false, point = false;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') {
      digits = true;
    } else if (v[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

// The SQL text of a session variable's value from the connection string.
// Numbers and a few keywords go as they are; everything else as a string
// literal. A value already written as a simple literal ('UTC') loses its
// quotes first, so that connection strings written that way keep working.
std::string SessionValueSql(MYSQL* m, std::string_view value) {
  if (IsPlainNumber(value)) return std::string(value);
  std::string upper(value);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "ON" || upper == "OFF" || upper == "TRUE" || upper == "FALSE" ||
      upper == "DEFAULT") {
    return upper;
  }
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find(value.front()) == std::string_view::npos &&
        inner.find('\\') == std::string_view::npos) {
      value = inner;
    }
  }
  return Quote(m, value);
}

// The SET statement every new (or reset) connection runs: the connection
// string's session variables and the long write time-out for paused cursors.
std::string SessionSetupSql(MYSQL* m, const MysqlDsn& dsn) {
  std::string set = "SET";
  bool ownWriteTimeout = false;
  for (const auto& [name, value] : dsn.sessionVariables) {
    if (set.size() > 3) set += ',';
    set += " SESSION " + name + "=" + SessionValueSql(m, value);
    ownWriteTimeout = ownWriteTimeout || strcasecmp(name.c_str(), "net_write_timeout") == 0;
  }
  if (!ownWriteTimeout) {
    set += std::string(set.size() > 3 ? "," : "") + " SESSION net_write_timeout=" +
           std::to_string(kStreamWriteTimeoutSeconds);
  }
  return set;
}

// ---- Waiting for the client library ----------------------------------------

// The wait a suspended non-blocking call asks for (MYSQL_WAIT_* in `status`).
runtime::FdWatch::Wait Await(MYSQL* m, runtime::FdWatch& watch, int status) {
  milliseconds timeout(-1);
  if (status & MYSQL_WAIT_TIMEOUT) timeout = milliseconds(mysql_get_timeout_value_ms(m));
  return watch.Until(mysql_get_socket(m), (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0,
                     (status & MYSQL_WAIT_WRITE) != 0, timeout);
}

// What the wait came to, as the library's _cont calls take it.
int EventsOf(const runtime::Readiness& ready, int asked) {
  int events = 0;
  if (ready.readable) events |= MYSQL_WAIT_READ | (asked & MYSQL_WAIT_EXCEPT);
  if (ready.writable) events |= MYSQL_WAIT_WRITE;
  if (ready.timedOut) events |= MYSQL_WAIT_TIMEOUT;
  return events;
}

// Carries a non-blocking call that its _start function left suspended with
// `status` to its end: waits for what the library asks and hands what
// happened to `cont` (the call's _cont function), which answers what it
// waits for next, 0 once the call is complete. The library only asks to
// wait for input once a read found nothing more, so an edge-triggered
// readiness is never missed.
template <typename Cont>
Task<void> Finish(MYSQL* m, runtime::FdWatch& watch, int status, Cont cont) {
  while (status != 0) {
    runtime::Readiness ready = co_await Await(m, watch, status);
    status = cont(EventsOf(ready, status));
  }
}

bool IsNumericAddress(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Opens a connection and logs in. The client library resolves host names
// synchronously even in its non-blocking connect, so a host given by name
// connects on the worker pool; a numeric address or a Unix socket connects
// here, each step waited for on the socket.
Task<StatusOr<MysqlPtr>> OpenRaw(const MysqlDsn& dsn) {
  MysqlPtr m(mysql_init(nullptr));
  if (!m) co_return Status::Error("mysql: cannot allocate a connection");
  MYSQL* raw = m.get();
  unsigned int protocol =
      dsn.protocol == MysqlDsn::Protocol::kTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  my_bool no = 0, yes = 1;
  unsigned int zero = 0;
  mysql_optionsv(raw, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(raw, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
  mysql_optionsv(raw, MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(raw, MYSQL_OPT_LOCAL_INFILE, &zero);
  mysql_options(raw, MYSQL_OPT_NONBLOCK, nullptr);
  if (dsn.connectTimeoutSeconds > 0) {
    mysql_optionsv(raw, MYSQL_OPT_CONNECT_TIMEOUT, &dsn.connectTimeoutSeconds);
  }
  if (dsn.readTimeoutSeconds > 0) {
    mysql_optionsv(raw, MYSQL_OPT_READ_TIMEOUT, &dsn.readTimeoutSeconds);
  }
  if (dsn.writeTimeoutSeconds > 0) {
    mysql_optionsv(raw, MYSQL_OPT_WRITE_TIMEOUT, &dsn.writeTimeoutSeconds);
  }
  if (dsn.tls != MysqlDsn::Tls::kOff) {
    mysql_optionsv(raw, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT,
                   dsn.tls == MysqlDsn::Tls::kVerify ? &yes : &no);
  }
  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (dsn.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
  bool tcp = dsn.protocol == MysqlDsn::Protocol::kTcp;
  const char* host = tcp ? dsn.host.c_str() : "localhost";
  const char* socket = !tcp && !dsn.socket.empty() ? dsn.socket.c_str() : nullptr;
  const char* database = dsn.database.empty() ? nullptr : dsn.database.c_str();
  unsigned port = tcp ? dsn.port : 0;

  MYSQL* connected = nullptr;
  if (!tcp || IsNumericAddress(dsn.host)) {
    int status = mysql_real_connect_start(&connected, raw, host, dsn.user.c_str(), dsn.password.c_str(),
                                          database, port, socket, flags);
    while (status != 0) {
      // The library may move to another socket between steps (a retry
      // without TLS, another address): a registration of its own each time.
      runtime::FdWatch watch;
      runtime::Readiness ready = co_await Await(raw, watch, status);
      status = mysql_real_connect_cont(&connected, raw, EventsOf(ready, status));
    }
  } else {
    connected = co_await runtime::Blocking([&] {
      return mysql_real_connect(raw, host, dsn.user.c_str(), dsn.password.c_str(), database, port, socket,
                                flags);
    });
  }
  if (!connected) co_return ErrorOf(raw);
  co_return std::move(m);
}

// Closes a connection with the farewell the server expects, waiting on the
// socket instead of a thread.
Task<void> CloseRaw(MysqlPtr m) {
  MYSQL* raw = m.release();
  runtime::FdWatch watch;
  int status = mysql_close_start(raw);  // frees `raw` once it completes
  while (status != 0) {
    runtime::Readiness ready = co_await Await(raw, watch, status);
    status = mysql_close_cont(raw, EventsOf(ready, status));
  }
}

class MysqlCursor;

class MysqlConnection final : public Connection {
 public:
  MysqlConnection(std::shared_ptr<const MysqlDsn> dsn, MysqlPtr m)
      : dsn_(std::move(dsn)), m_(std::move(m)), setup_(SessionSetupSql(m_.get(), *dsn_)) {}
  ~MysqlConnection() override;

  Task<Status> Exec(std::string_view sql) override;
  Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql,
                                               const std::vector<std::string>& params) override;
  Task<Status> Begin() override { co_return co_await Exec("START TRANSACTION"); }
  Task<Status> Commit() override { co_return co_await EndTransaction("COMMIT"); }
  Task<Status> Rollback() override { co_return co_await EndTransaction("ROLLBACK"); }
  bool Broken() const override { return broken_; }
  TxState Transaction() const override;
  Task<bool> MakeReusable() override;

  // Applies the session settings of the connection string; what the
  // session looks like afterwards is what MakeReusable restores.
  Task<Status> Setup();

 private:
  friend class MysqlCursor;

  // One non-blocking call on this connection, from its _start answer on.
  template <typename Cont>
  Task<void> Finish(int status, Cont cont) {
    return driver::Finish(m_.get(), watch_, status, std::move(cont));
  }
  Task<int> RealQuery(std::string_view sql);
  Task<int> NextResult();
  Task<MYSQL_ROW> FetchRest(MYSQL_RES* res, int status);
  Task<void> FreeResult(MYSQL_RES* res);

  Task<Status> Ready();
  Task<Status> EndTransaction(std::string_view sql);
  Task<Status> Send(std::string_view sql);
  Status Failure();
  Task<Status> Fail();
  Task<void> Refresh();
  void Noted();
  Task<Status> DrainResults();
  Task<Status> DrainFollowingResults();

  bool InTransaction() const;
  bool Autocommit() const { return m_ && (m_->server_status & SERVER_STATUS_AUTOCOMMIT) != 0; }
  bool Clean() const;
  Task<bool> Reset();

  // Ending a result that still has unread rows (see the file comment).
  void StreamEnded() { streaming_ = nullptr; }
  struct BriefRead {
    enum Outcome { kEnded, kStopped, kSuspended } outcome;
    int suspended = 0;  // kSuspended: what the unfinished fetch waits for
  };
  Task<BriefRead> ReadRestBriefly(MYSQL_RES* res);
  Task<void> EndStreamEarly(MYSQL_RES* res);
  void Break(MYSQL_RES* res, int suspended);
  Task<bool> InterruptStatement();

  std::shared_ptr<const MysqlDsn> dsn_;
  MysqlPtr m_;
  runtime::FdWatch watch_;  // declared after m_: goes before the connection closes
  const std::string setup_;
  bool broken_ = false;
  MysqlCursor* streaming_ = nullptr;
  // The session as Setup left it, and what has changed since.
  bool setupAutocommit_ = true;
  bool sessionChanged_ = false;  // a tracked setting (autocommit, charset, time zone...)
  bool schemaChanged_ = false;   // the default database
};

class MysqlCursor final : public Cursor {
 public:
  // An empty result: a statement without a result set.
  MysqlCursor() : state_(State::kEnded) {}

  MysqlCursor(MysqlConnection* conn, MYSQL_RES* res) : conn_(conn), res_(res) {
    unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    columns_.reserve(n);
    kinds_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      columns_.emplace_back(fields[i].name, fields[i].name_length);
      kinds_.push_back(IsByteColumn(fields[i]) ? Value::Kind::kBytes : Value::Kind::kText);
    }
  }

  ~MysqlCursor() override { Abandon(); }

  const std::vector<std::string>& Columns() const override { return columns_; }

  Task<StatusOr<bool>> Next() override {
    onRow_ = false;
    switch (state_) {
      case State::kEnded:
        co_return false;
      case State::kBuffered:
        if (!buffered_.empty()) {
          current_ = std::move(buffered_.front());
          buffered_.pop_front();
          onRow_ = true;
          co_return true;
        }
        state_ = State::kEnded;
        if (!pending_.ok()) co_return std::exchange(pending_, Status::Ok());
        co_return false;
      case State::kStreaming:
        break;
    }
    MYSQL_ROW row = nullptr;
    int status = mysql_fetch_row_start(&row, res_);
    if (status != 0) {
      row = co_await conn_->FetchRest(res_, status);
    }
    if (row) {
      row_ = row;
      lengths_ = mysql_fetch_lengths(res_);
      fromBuffer_ = false;
      onRow_ = true;
      co_return true;
    }
    Status ended = co_await FinishStream();
    state_ = State::kEnded;
    if (!ended.ok()) co_return ended;
    co_return false;
  }

  Status Values(std::vector<Value>& out) override {
    if (!onRow_) return Status::Error("mysql: the cursor is not on a row");
    out.assign(columns_.size(), Value{});
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (fromBuffer_) {
        const Field& f = current_.fields[i];
        if (f.isNull) continue;
        out[i].kind = kinds_[i];
        out[i].text = std::string_view(current_.data).substr(f.offset, f.length);
      } else {
        if (!row_[i]) continue;
        out[i].kind = kinds_[i];
        out[i].text = std::string_view(row_[i], lengths_[i]);
      }
    }
    return Status::Ok();
  }

  // A failure met while reading ahead is kept for Next(), after the rows
  // read before it.
  Task<Status> Buffer() override {
    if (state_ != State::kStreaming) co_return Status::Ok();
    // The current row lives in the client library's buffer, which the next
    // fetch reuses: keep a copy so that it stays readable.
    if (onRow_ && !fromBuffer_) {
      current_ = CopyRow(row_, lengths_);
      fromBuffer_ = true;
    }
    for (;;) {
      MYSQL_ROW row = nullptr;
      int status = mysql_fetch_row_start(&row, res_);
      if (status != 0) {
        row = co_await conn_->FetchRest(res_, status);
      }
      if (!row) break;
      buffered_.push_back(CopyRow(row, mysql_fetch_lengths(res_)));
    }
    pending_ = co_await FinishStream();
    state_ = State::kBuffered;
    co_return Status::Ok();
  }

  Task<void> Close() override {
    if (state_ == State::kStreaming) {
      MysqlConnection* conn = std::exchange(conn_, nullptr);
      MYSQL_RES* res = std::exchange(res_, nullptr);
      state_ = State::kEnded;
      if (conn) {
        co_await conn->EndStreamEarly(res);
      }
    }
    Drop();
  }

  void Abandon() override {
    if (state_ == State::kStreaming && conn_) conn_->Break(res_, 0);
    conn_ = nullptr;
    res_ = nullptr;
    Drop();
  }

  // The connection goes away under a streaming cursor.
  void Detach() {
    if (state_ == State::kStreaming && res_) {
      res_->handle = nullptr;  // so that freeing it reads nothing more
      mysql_free_result(res_);
    }
    res_ = nullptr;
    conn_ = nullptr;
    state_ = State::kEnded;
    onRow_ = false;
    pending_ = Status::Error("mysql: the connection was closed");
  }

 private:
  enum class State { kStreaming, kBuffered, kEnded };
  struct Field {
    size_t offset = 0;
    size_t length = 0;
    bool isNull = false;
  };
  struct Row {
    std::string data;
    std::vector<Field> fields;
  };

  static bool IsByteColumn(const MYSQL_FIELD& f) {
    if (f.charsetnr != 63) return false;
    switch (f.type) {
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB:
      case MYSQL_TYPE_BIT:
      case MYSQL_TYPE_GEOMETRY:
        return true;
      default:
        return false;
    }
  }

  void Drop() {
    state_ = State::kEnded;
    onRow_ = false;
    buffered_.clear();
    pending_ = Status::Ok();
  }

  Row CopyRow(MYSQL_ROW row, const unsigned long* lengths) const {
    Row out;
    out.fields.resize(columns_.size());
    size_t total = 0;
    for (size_t i = 0; i < columns_.size(); ++i) total += row[i] ? lengths[i] : 0;
    out.data.reserve(total);
    for (size_t i = 0; i < columns_.size(); ++i) {
      Field& f = out.fields[i];
      f.isNull = row[i] == nullptr;
      f.offset = out.data.size();
      f.length = row[i] ? lengths[i] : 0;
      if (row[i]) out.data.append(row[i], lengths[i]);
    }
    return out;
  }

  // After the fetch gave no row: was it the end or a failure? Frees the
  // result and reads the result sets after it; the connection is then free
  // for other statements.
  Task<Status> FinishStream() {
    MysqlConnection* conn = std::exchange(conn_, nullptr);
    MYSQL_RES* res = std::exchange(res_, nullptr);
    bool failed = mysql_errno(conn->m_.get()) != 0;
    Status status = failed ? conn->Failure() : Status::Ok();
    co_await conn->FreeResult(res);  // reads nothing more: the result is complete
    conn->StreamEnded();
    if (failed) {
      co_await conn->Refresh();
      co_return status;
    }
    conn->Noted();
    co_return co_await conn->DrainFollowingResults();
  }

  MysqlConnection* conn_ = nullptr;
  MYSQL_RES* res_ = nullptr;
  State state_ = State::kStreaming;
  std::vector<std::string> columns_;
  std::vector<Value::Kind> kinds_;
  bool onRow_ = false;
  bool fromBuffer_ = false;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  Row current_;
  std::deque<Row> buffered_;
  Status pending_;
};

MysqlConnection::~MysqlConnection() {
  if (streaming_) {
    if (m_) mariadb_cancel(m_.get());
    streaming_->Detach();
  }
}

// ---- The library's calls, waited for on the socket --------------------------

Task<int> MysqlConnection::RealQuery(std::string_view sql) {
  MYSQL* m = m_.get();
  int rc = 0;
  int status = mysql_real_query_start(&rc, m, sql.data(), sql.size());
  if (status != 0) {
    co_await Finish(status, [&rc, m](int events) { return mysql_real_query_cont(&rc, m, events); });
  }
  co_return rc;
}

Task<int> MysqlConnection::NextResult() {
  MYSQL* m = m_.get();
  int rc = 0;
  int status = mysql_next_result_start(&rc, m);
  if (status != 0) {
    co_await Finish(status, [&rc, m](int events) { return mysql_next_result_cont(&rc, m, events); });
  }
  co_return rc;
}

// The rest of a fetch that mysql_fetch_row_start left suspended.
Task<MYSQL_ROW> MysqlConnection::FetchRest(MYSQL_RES* res, int status) {
  MYSQL_ROW row = nullptr;
  co_await Finish(status, [&row, res](int events) { return mysql_fetch_row_cont(&row, res, events); });
  co_return row;
}

Task<void> MysqlConnection::FreeResult(MYSQL_RES* res) {
  int status = mysql_free_result_start(res);
  if (status != 0) {
    co_await Finish(status, [res](int events) { return mysql_free_result_cont(res, events); });
  }
}

// ---- Statements --------------------------------------------------------------

Status MysqlConnection::Failure() {
  if (!m_) return Status::Error("mysql: the connection is closed");
  if (IsConnectionError(mysql_errno(m_.get()))) broken_ = true;
  return ErrorOf(m_.get());
}

// The error the library holds for the statement just run; then the state of
// the transaction is asked anew.
Task<Status> MysqlConnection::Fail() {
  Status status = Failure();
  co_await Refresh();
  co_return status;
}

// See the file comment: an error leaves the status flags stale.
Task<void> MysqlConnection::Refresh() {
  if (!m_ || broken_) co_return;
  int rc = co_await RealQuery(kNothing);
  if (rc != 0) Failure();  // marks a lost connection
}

// Notes what the answer just read says about the session's settings.
void MysqlConnection::Noted() {
  MYSQL* m = m_.get();
  if (!(m->server_status & SERVER_SESSION_STATE_CHANGED)) return;
  sessionChanged_ = true;
  const char* data = nullptr;
  size_t length = 0;
  if (mysql_session_track_get_first(m, SESSION_TRACK_SCHEMA, &data, &length) == 0) schemaChanged_ = true;
}

bool MysqlConnection::InTransaction() const {
  unsigned status = m_->server_status;
  return (status & SERVER_STATUS_IN_TRANS) || !(status & SERVER_STATUS_AUTOCOMMIT);
}

// A statement may only be sent when the previous result has been read: a
// cursor still streaming from this connection reads its rest into memory.
// Then the socket must still be open on the server's side: an idle
// connection has nothing to read, so anything readable (end of stream, a
// farewell error packet) means the server has let go of it.
Task<Status> MysqlConnection::Ready() {
  if (streaming_) {
    Status buffered = co_await streaming_->Buffer();
    (void)buffered;  // the cursor reports its own failure
  }
  if (!m_ || broken_) co_return Status::ConnectionLost("mysql: the connection is no longer usable");
  pollfd p{};
  p.fd = mysql_get_socket(m_.get());
  p.events = POLLIN;
  int ready;
  do {
    ready = p.fd < 0 ? -1 : poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) {
    broken_ = true;
    co_return Status::ConnectionLost("mysql: the server closed the connection");
  }
  co_return Status::Ok();
}

// A cursor still streaming is ended first rather than read to its end:
// nobody reads it after the transaction.
Task<Status> MysqlConnection::EndTransaction(std::string_view sql) {
  if (streaming_) {
    co_await streaming_->Close();
  }
  co_return co_await Exec(sql);
}

Task<Status> MysqlConnection::Send(std::string_view sql) {
  int rc = co_await RealQuery(sql);
  if (rc == 0) {
    Noted();
    co_return Status::Ok();
  }
  // The client library reports "gone away" when it could not send the
  // statement; "lost" (after sending) leaves open whether it ran.
  if (mysql_errno(m_.get()) == CR_SERVER_GONE_ERROR) {
    Status status = Failure();
    co_return Status::ConnectionLost(status.message());
  }
  co_return co_await Fail();
}

// Reads every result of the statement, dropping rows; the first error ends
// it (the server runs nothing after a failed statement of a text).
Task<Status> MysqlConnection::DrainResults() {
  MYSQL* m = m_.get();
  for (;;) {
    if (MYSQL_RES* res = mysql_use_result(m)) {
      for (;;) {
        MYSQL_ROW row = nullptr;
        int status = mysql_fetch_row_start(&row, res);
        if (status != 0) {
          row = co_await FetchRest(res, status);
        }
        if (!row) break;
      }
      bool failed = mysql_errno(m) != 0;
      Status status = failed ? Failure() : Status::Ok();
      co_await FreeResult(res);
      if (failed) {
        co_await Refresh();
        co_return status;
      }
      Noted();
    } else if (mysql_field_count(m) != 0) {
      co_return co_await Fail();
    }
    int next = co_await NextResult();
    if (next > 0) co_return co_await Fail();
    if (next < 0) co_return Status::Ok();
    Noted();
  }
}

Task<Status> MysqlConnection::DrainFollowingResults() {
  if (!m_ || broken_ || !mysql_more_results(m_.get())) co_return Status::Ok();
  int next = co_await NextResult();
  if (next > 0) co_return co_await Fail();
  if (next < 0) co_return Status::Ok();
  Noted();
  co_return co_await DrainResults();
}

Task<Status> MysqlConnection::Exec(std::string_view sql) {
  Status status = co_await Ready();
  if (!status.ok()) co_return status;
  status = co_await Send(sql);
  if (!status.ok()) co_return status;
  co_return co_await DrainResults();
}

Task<StatusOr<std::unique_ptr<Cursor>>> MysqlConnection::Query(std::string_view sql,
                                                              const std::vector<std::string>& params) {
  Status status = co_await Ready();
  if (!status.ok()) co_return status;
  std::string bound;
  if (!params.empty()) {
    MysqlLexMode mode;
    mode.noBackslashEscapes = m_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES;
    mode.ansiQuotes = m_->server_status & SERVER_STATUS_ANSI_QUOTES;
    MYSQL* m = m_.get();
    auto text = BindMysqlParams(sql, params, mode, [m](std::string_view v) { return Quote(m, v); });
    if (!text.ok()) co_return text.status();
    bound = std::move(text.value());
    sql = bound;
  }
  status = co_await Send(sql);
  if (!status.ok()) co_return status;
  // With several statements in one text, the first that yields a result set
  // is the one read ("SET @a = 1; SELECT @a").
  MYSQL* m = m_.get();
  for (;;) {
    if (MYSQL_RES* res = mysql_use_result(m)) {
      auto cursor = std::make_unique<MysqlCursor>(this, res);
      streaming_ = cursor.get();
      co_return std::unique_ptr<Cursor>(std::move(cursor));
    }
    if (mysql_field_count(m) != 0) co_return co_await Fail();
    int next = co_await NextResult();
    if (next > 0) co_return co_await Fail();
    if (next < 0) co_return std::unique_ptr<Cursor>(std::make_unique<MysqlCursor>());
    Noted();
  }
}

// ---- Ending a result early -----------------------------------------------------

// What a client abandons is mostly a short remainder that is already on its
// way; reading that keeps the connection. The budget bounds the cost when
// the remainder is long or slow to come.
Task<MysqlConnection::BriefRead> MysqlConnection::ReadRestBriefly(MYSQL_RES* res) {
  constexpr size_t kRowBudget = 10'000;
  constexpr size_t kByteBudget = 4 << 20;
  constexpr auto kTimeBudget = milliseconds(20);
  auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  MYSQL* m = m_.get();
  size_t rows = 0, bytes = 0;
  while (rows < kRowBudget && bytes < kByteBudget) {
    MYSQL_ROW row = nullptr;
    int status = mysql_fetch_row_start(&row, res);
    while (status != 0) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return BriefRead{BriefRead::kSuspended, status};
      // The library's own time-out counts only when it comes first.
      bool ownTimeout = false;
      if ((status & MYSQL_WAIT_TIMEOUT) && milliseconds(mysql_get_timeout_value_ms(m)) <= left) {
        left = milliseconds(mysql_get_timeout_value_ms(m));
        ownTimeout = true;
      }
      runtime::Readiness ready = co_await watch_.Until(
          mysql_get_socket(m), (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0,
          (status & MYSQL_WAIT_WRITE) != 0, left);
      if (ready.timedOut && !ownTimeout) co_return BriefRead{BriefRead::kSuspended, status};
      status = mysql_fetch_row_cont(&row, res, EventsOf(ready, status));
    }
    if (!row) co_return BriefRead{BriefRead::kEnded};
    ++rows;
    const unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < mysql_num_fields(res); ++i) bytes += lengths[i];
  }
  co_return BriefRead{BriefRead::kStopped};
}

// Shuts the socket so that nothing more is read, finishes a fetch left
// suspended (the library meets the time-out at once), and gives the
// connection up: the layer above drops it, and the server abandons the
// statement.
void MysqlConnection::Break(MYSQL_RES* res, int suspended) {
  streaming_ = nullptr;
  broken_ = true;
  if (!m_) return;
  mariadb_cancel(m_.get());
  for (int i = 0; suspended != 0 && i < 8; ++i) {
    MYSQL_ROW row = nullptr;
    suspended = mysql_fetch_row_cont(&row, res, MYSQL_WAIT_TIMEOUT);
  }
  res->handle = nullptr;  // so that freeing it reads nothing more
  mysql_free_result(res);
  watch_.Forget();
  m_.reset();
}

// KILL QUERY from a second connection: aborts the statement that is
// streaming here, not the transaction.
Task<bool> MysqlConnection::InterruptStatement() {
  auto side = co_await OpenRaw(*dsn_);
  if (!side.ok()) co_return false;
  MYSQL* s = side.value().get();
  std::string kill = "KILL QUERY " + std::to_string(mysql_thread_id(m_.get()));
  int rc = 0;
  {
    runtime::FdWatch watch;
    int status = mysql_real_query_start(&rc, s, kill.data(), kill.size());
    if (status != 0) {
      co_await driver::Finish(s, watch, status,
                              [&rc, s](int events) { return mysql_real_query_cont(&rc, s, events); });
    }
  }
  co_await CloseRaw(std::move(side.value()));
  co_return rc == 0;
}

Task<void> MysqlConnection::EndStreamEarly(MYSQL_RES* res) {
  streaming_ = nullptr;
  MYSQL* m = m_.get();
  BriefRead brief = co_await ReadRestBriefly(res);
  if (brief.outcome == BriefRead::kEnded) {
    bool failed = mysql_errno(m) != 0;
    if (failed) Failure();  // marks a lost connection
    co_await FreeResult(res);
    if (failed) {
      co_await Refresh();
    } else {
      Noted();
      Status rest = co_await DrainFollowingResults();
      (void)rest;  // nobody reads them any more
    }
    co_return;
  }
  if (!InTransaction()) {
    Break(res, brief.suspended);
    co_return;
  }
  // Should the interruption fail, the whole rest is read: slow, but the
  // transaction survives.
  bool interrupted = co_await InterruptStatement();
  bool more = true;
  if (brief.outcome == BriefRead::kSuspended) {
    MYSQL_ROW row = co_await FetchRest(res, brief.suspended);
    more = row != nullptr;
  }
  while (more) {
    MYSQL_ROW row = nullptr;
    int status = mysql_fetch_row_start(&row, res);
    if (status != 0) {
      row = co_await FetchRest(res, status);
    }
    more = row != nullptr;
  }
  unsigned code = mysql_errno(m);
  if (code != 0 && code != ER_QUERY_INTERRUPTED) Failure();  // marks a lost connection
  co_await FreeResult(res);
  if (broken_) co_return;
  if (code == 0) {
    Noted();
    Status rest = co_await DrainFollowingResults();
    (void)rest;
  }
  if (interrupted && code != ER_QUERY_INTERRUPTED && !broken_) {
    // The statement finished before the kill reached it; a kill that
    // arrives between statements may hit the next one, so let a harmless
    // statement take it.
    int rc = co_await RealQuery(kNothing);
    if (rc != 0 && mysql_errno(m) != ER_QUERY_INTERRUPTED) Failure();
  }
  if (code != 0) co_await Refresh();
}

// ---- Transactions and reuse ------------------------------------------------------

TxState MysqlConnection::Transaction() const {
  if (!m_) return TxState::kUnknown;
  return (m_->server_status & SERVER_STATUS_IN_TRANS) ? TxState::kOpen : TxState::kNone;
}

Task<Status> MysqlConnection::Setup() {
  Status status = co_await Exec(setup_);
  if (!status.ok()) co_return status;
  setupAutocommit_ = Autocommit();
  sessionChanged_ = false;
  schemaChanged_ = false;
  co_return Status::Ok();
}

bool MysqlConnection::Clean() const {
  return m_ && !broken_ && !streaming_ && !sessionChanged_ && Transaction() == TxState::kNone &&
         Autocommit() == setupAutocommit_;
}

// The server reports its transaction and autocommit state, and changes of
// the settings it tracks, with every answer, so a clean connection costs
// nothing to check. An open transaction is rolled back (and autocommit put
// back as it was); a changed setting costs a reset, since a session handed
// to someone else must not carry a time zone, character set or default
// database nobody asked for: COM_RESET_CONNECTION also drops user variables
// and temporary tables and rolls back, and then the connection string's
// settings are applied again.
Task<bool> MysqlConnection::MakeReusable() {
  if (!m_ || broken_ || streaming_) co_return false;
  if (sessionChanged_) co_return co_await Reset();
  if (Transaction() != TxState::kNone) {
    Status rolledBack = co_await Exec("ROLLBACK");
    if (!rolledBack.ok()) co_return false;
  }
  if (Autocommit() != setupAutocommit_) {
    Status restored = co_await Exec(setupAutocommit_ ? "SET autocommit = 1" : "SET autocommit = 0");
    if (!restored.ok()) co_return false;
    sessionChanged_ = false;  // the change this undid
  }
  co_return Clean();
}

Task<bool> MysqlConnection::Reset() {
  MYSQL* m = m_.get();
  int rc = 0;
  int status = mysql_reset_connection_start(&rc, m);
  if (status != 0) {
    co_await Finish(status, [&rc, m](int events) { return mysql_reset_connection_cont(&rc, m, events); });
  }
  if (rc != 0) {
    Failure();
    co_return false;
  }
  // The reset keeps the default database; there is no way back to none.
  if (schemaChanged_) {
    if (dsn_->database.empty()) co_return false;
    const char* database = dsn_->database.c_str();
    status = mysql_select_db_start(&rc, m, database);
    if (status != 0) {
      co_await Finish(status, [&rc, m](int events) { return mysql_select_db_cont(&rc, m, events); });
    }
    if (rc != 0) {
      Failure();
      co_return false;
    }
  }
  Status setup = co_await Setup();
  co_return setup.ok() && Clean();
}

class MysqlDriver final : public Driver {
 public:
  explicit MysqlDriver(MysqlDsn dsn) : dsn_(std::make_shared<const MysqlDsn>(std::move(dsn))) {}

  Task<StatusOr<std::unique_ptr<Connection>>> Connect() const override {
    auto m = co_await OpenRaw(*dsn_);
    if (!m.ok()) co_return m.status();
    auto conn = std::make_unique<MysqlConnection>(dsn_, std::move(m.value()));
    Status status = co_await conn->Setup();
    if (!status.ok()) co_return status;
    co_return std::unique_ptr<Connection>(std::move(conn));
  }

  std::string Placeholder(int) const override { return "?"; }

 private:
  std::shared_ptr<const MysqlDsn> dsn_;
};

}  // namespace

StatusOr<std::shared_ptr<const Driver>> MakeMysqlDriver(std::string_view connStr) {
  static std::once_flag once;
  static bool libraryReady = false;
  std::call_once(once, [] { libraryReady = mysql_library_init(0, nullptr, nullptr) == 0; });
  if (!libraryReady) return Status::Error("mysql: the client library failed to initialise");
  auto dsn = ParseMysqlDsn(connStr);
  if (!dsn.ok()) return dsn.status();
  return std::shared_ptr<const Driver>(std::make_shared<MysqlDriver>(std::move(dsn.value())));
}

}  // namespace quorvel::db::driver
