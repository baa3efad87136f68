// The MySQL/MariaDB driver, on MariaDB Connector/C and its text protocol.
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
// Connection loss: before each statement the socket is checked; a server
// that has closed it makes the statement fail with Status::ConnectionLost
// (nothing was sent, so the layer may retry it). The client library's
// automatic reconnect stays off: it would silently lose session state and
// transactions. LOAD DATA LOCAL is disabled: clients run arbitrary SQL, and
// the server must not be able to read this host's files.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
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

#include "db/driver/blocking.hpp"
#include "db/driver/mysql_dsn.hpp"
#include "db/driver/mysql_sql.hpp"

namespace quorvel::db::driver {
namespace {

// Longer than a session can live (a day, plus the sweep's period).
constexpr unsigned kStreamWriteTimeoutSeconds = 2 * 24 * 3600;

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

StatusOr<MysqlPtr> OpenRaw(const MysqlDsn& dsn) {
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return Status::Error("mysql: cannot allocate a connection");
  unsigned int protocol =
      dsn.protocol == MysqlDsn::Protocol::kTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  my_bool no = 0, yes = 1;
  unsigned int zero = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &zero);
  // Lets an abandoned result be read only as far as it arrives at once.
  mysql_options(m.get(), MYSQL_OPT_NONBLOCK, nullptr);
  if (dsn.connectTimeoutSeconds > 0) {
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &dsn.connectTimeoutSeconds);
  }
  if (dsn.readTimeoutSeconds > 0) {
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &dsn.readTimeoutSeconds);
  }
  if (dsn.writeTimeoutSeconds > 0) {
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &dsn.writeTimeoutSeconds);
  }
  if (dsn.tls != MysqlDsn::Tls::kOff) {
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT,
                   dsn.tls == MysqlDsn::Tls::kVerify ? &yes : &no);
  }
  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (dsn.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
  bool tcp = dsn.protocol == MysqlDsn::Protocol::kTcp;
  const char* socket = !tcp && !dsn.socket.empty() ? dsn.socket.c_str() : nullptr;
  if (!mysql_real_connect(m.get(), tcp ? dsn.host.c_str() : "localhost", dsn.user.c_str(),
                          dsn.password.c_str(),
                          dsn.database.empty() ? nullptr : dsn.database.c_str(),
                          tcp ? dsn.port : 0, socket, flags)) {
    return ErrorOf(m.get());
  }
  return m;
}

class MysqlCursor;

class MysqlConnection final : public BlockingConnection {
 public:
  MysqlConnection(std::shared_ptr<const MysqlDsn> dsn, MysqlPtr m)
      : dsn_(std::move(dsn)), m_(std::move(m)) {}
  ~MysqlConnection() override;

  Status ExecBlocking(std::string_view sql) override;
  StatusOr<std::unique_ptr<Cursor>> QueryBlocking(std::string_view sql,
                                                  const std::vector<std::string>& params) override;
  Status BeginBlocking() override;
  Status CommitBlocking() override;
  Status RollbackBlocking() override;
  bool Broken() const override { return broken_; }
  TxState Transaction() const override;
  bool MakeReusableBlocking() override;

  // For the cursor streaming from this connection.
  MYSQL* Raw() const { return m_.get(); }
  Status Failure();
  // Reads and drops the result sets that follow the current one.
  Status DrainFollowingResults();
  void StreamEnded() { streaming_ = nullptr; }
  // Ends a result that still has unread rows without reading them all.
  void AbandonStream(MYSQL_RES* res);

 private:
  Status PrepareStatement();
  Status Send(std::string_view sql);
  Status DrainResults();
  bool InTransaction() const;
  bool InterruptStatement();
  enum class BriefRead { kEnded, kStopped, kSuspended };
  BriefRead ReadRestBriefly(MYSQL_RES* res, int& suspended);

  std::shared_ptr<const MysqlDsn> dsn_;
  MysqlPtr m_;
  bool broken_ = false;
  bool inTx_ = false;
  MysqlCursor* streaming_ = nullptr;
};

class MysqlCursor final : public BlockingCursor {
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

  ~MysqlCursor() override { CloseBlocking(); }

  const std::vector<std::string>& Columns() const override { return columns_; }

  StatusOr<bool> NextBlocking() override {
    onRow_ = false;
    switch (state_) {
      case State::kEnded:
        return false;
      case State::kBuffered:
        if (!buffered_.empty()) {
          current_ = std::move(buffered_.front());
          buffered_.pop_front();
          onRow_ = true;
          return true;
        }
        state_ = State::kEnded;
        if (!pending_.ok()) return std::exchange(pending_, Status::Ok());
        return false;
      case State::kStreaming:
        break;
    }
    MYSQL_ROW row = mysql_fetch_row(res_);
    if (row) {
      row_ = row;
      lengths_ = mysql_fetch_lengths(res_);
      fromBuffer_ = false;
      onRow_ = true;
      return true;
    }
    Status status = FinishStream();
    state_ = State::kEnded;
    if (!status.ok()) return status;
    return false;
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

  Status BufferBlocking() override {
    if (state_ != State::kStreaming) return Status::Ok();
    // The current row lives in the client library's buffer, which the next
    // fetch reuses: keep a copy so that it stays readable.
    if (onRow_ && !fromBuffer_) {
      current_ = CopyRow(row_, lengths_);
      fromBuffer_ = true;
    }
    while (MYSQL_ROW row = mysql_fetch_row(res_)) {
      buffered_.push_back(CopyRow(row, mysql_fetch_lengths(res_)));
    }
    Status status = FinishStream();
    state_ = State::kBuffered;
    pending_ = status;
    return status;
  }

  void CloseBlocking() override {
    if (state_ == State::kStreaming) {
      if (conn_) conn_->AbandonStream(res_);
      conn_ = nullptr;
      res_ = nullptr;
    }
    state_ = State::kEnded;
    onRow_ = false;
    buffered_.clear();
    pending_ = Status::Ok();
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

  // After mysql_fetch_row gave no row: was it the end or a failure? Frees
  // the result and reads the result sets after it; the connection is then
  // free for other statements.
  Status FinishStream() {
    MysqlConnection* conn = conn_;
    Status status = Status::Ok();
    if (mysql_errno(conn->Raw()) != 0) status = conn->Failure();
    mysql_free_result(res_);  // reads nothing more: the result is complete
    res_ = nullptr;
    conn_ = nullptr;
    conn->StreamEnded();
    if (status.ok()) status = conn->DrainFollowingResults();
    return status;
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

Status MysqlConnection::Failure() {
  if (!m_) return Status::Error("mysql: the connection is closed");
  if (IsConnectionError(mysql_errno(m_.get()))) broken_ = true;
  return ErrorOf(m_.get());
}

bool MysqlConnection::InTransaction() const {
  unsigned status = m_->server_status;
  return inTx_ || (status & SERVER_STATUS_IN_TRANS) || !(status & SERVER_STATUS_AUTOCOMMIT);
}

// A statement may only be sent when the previous result has been read: a
// cursor still streaming from this connection reads its rest into memory.
// Then the socket must still be open on the server's side: an idle
// connection has nothing to read, so anything readable (end of stream, a
// farewell error packet) means the server has let go of it.
Status MysqlConnection::PrepareStatement() {
  if (streaming_) streaming_->BufferBlocking();
  if (!m_ || broken_) return Status::ConnectionLost("mysql: the connection is no longer usable");
  pollfd p{};
  p.fd = mysql_get_socket(m_.get());
  p.events = POLLIN;
  int ready;
  do {
    ready = p.fd < 0 ? -1 : poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) {
    broken_ = true;
    return Status::ConnectionLost("mysql: the server closed the connection");
  }
  return Status::Ok();
}

Status MysqlConnection::Send(std::string_view sql) {
  if (mysql_real_query(m_.get(), sql.data(), sql.size()) == 0) return Status::Ok();
  unsigned code = mysql_errno(m_.get());
  Status status = Failure();
  // The client library reports "gone away" when it could not send the
  // statement; "lost" (after sending) leaves open whether it ran.
  if (code == CR_SERVER_GONE_ERROR) return Status::ConnectionLost(status.message());
  return status;
}

Status MysqlConnection::DrainResults() {
  while (true) {
    if (MYSQL_RES* res = mysql_use_result(m_.get())) {
      while (mysql_fetch_row(res)) {
      }
      bool failed = mysql_errno(m_.get()) != 0;
      Status status = failed ? Failure() : Status::Ok();
      mysql_free_result(res);
      if (failed) return status;
    } else if (mysql_field_count(m_.get()) != 0) {
      return Failure();
    }
    int next = mysql_next_result(m_.get());
    if (next > 0) return Failure();
    if (next < 0) return Status::Ok();
  }
}

Status MysqlConnection::DrainFollowingResults() {
  if (!m_ || !mysql_more_results(m_.get())) return Status::Ok();
  int next = mysql_next_result(m_.get());
  if (next > 0) return Failure();
  if (next < 0) return Status::Ok();
  return DrainResults();
}

// KILL QUERY from a second connection: aborts the statement that is
// streaming here, not the transaction.
bool MysqlConnection::InterruptStatement() {
  auto side = OpenRaw(*dsn_);
  if (!side.ok()) return false;
  std::string kill = "KILL QUERY " + std::to_string(mysql_thread_id(m_.get()));
  return mysql_real_query(side.value().get(), kill.data(), kill.size()) == 0;
}

namespace {

// Waits up to timeoutMs (-1: without limit) for what a suspended
// non-blocking call of the client library needs; gives the events that
// occurred, 0 when none did in time.
int WaitFor(MYSQL* m, int status, int timeoutMs) {
  pollfd p{};
  p.fd = mysql_get_socket(m);
  if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
  int ready;
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return MYSQL_WAIT_READ;  // let the library meet the error
  if (ready == 0) return 0;
  int events = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) events |= MYSQL_WAIT_READ;
  if (p.revents & (POLLOUT | POLLERR)) events |= MYSQL_WAIT_WRITE;
  if (p.revents & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
  return events;
}

// Completes a suspended mysql_fetch_row_start, waiting as long as needed
// (or the connection's read timeout).
MYSQL_ROW FinishFetch(MYSQL* m, MYSQL_RES* res, int status) {
  MYSQL_ROW row = nullptr;
  while (status != 0) {
    bool timed = status & MYSQL_WAIT_TIMEOUT;
    int events = WaitFor(m, status, timed ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1);
    if (events == 0) events = MYSQL_WAIT_TIMEOUT;
    status = mysql_fetch_row_cont(&row, res, events);
  }
  return row;
}

}  // namespace

// What a client abandons is mostly a short remainder that is already on its
// way; reading that keeps the connection. The budget bounds the cost when
// the remainder is long or slow to come.
MysqlConnection::BriefRead MysqlConnection::ReadRestBriefly(MYSQL_RES* res, int& suspended) {
  constexpr size_t kRowBudget = 10'000;
  constexpr size_t kByteBudget = 4 << 20;
  constexpr auto kTimeBudget = std::chrono::milliseconds(20);
  auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  size_t rows = 0, bytes = 0;
  while (rows < kRowBudget && bytes < kByteBudget) {
    MYSQL_ROW row = nullptr;
    int status = mysql_fetch_row_start(&row, res);
    while (status != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int events = left.count() > 0 ? WaitFor(m_.get(), status, static_cast<int>(left.count())) : 0;
      if (events == 0) {
        suspended = status;
        return BriefRead::kSuspended;
      }
      status = mysql_fetch_row_cont(&row, res, events);
    }
    if (!row) return BriefRead::kEnded;
    ++rows;
    const unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < mysql_num_fields(res); ++i) bytes += lengths[i];
  }
  return BriefRead::kStopped;
}

void MysqlConnection::AbandonStream(MYSQL_RES* res) {
  streaming_ = nullptr;
  int suspended = 0;
  BriefRead brief = ReadRestBriefly(res, suspended);
  if (brief == BriefRead::kEnded) {
    if (mysql_errno(m_.get()) != 0) Failure();  // marks a lost connection
    mysql_free_result(res);
    if (!broken_) DrainFollowingResults();
    return;
  }
  if (!InTransaction()) {
    // Nothing to keep: shut the socket so that nothing more is read, and
    // let the layer drop the connection.
    mariadb_cancel(m_.get());
    res->handle = nullptr;
    mysql_free_result(res);
    m_.reset();
    broken_ = true;
    return;
  }
  // Should the interruption fail, the whole rest is read: slow, but the
  // transaction survives.
  bool interrupted = InterruptStatement();
  bool more = true;
  if (brief == BriefRead::kSuspended) more = FinishFetch(m_.get(), res, suspended) != nullptr;
  if (more) {
    while (mysql_fetch_row(res)) {
    }
  }
  unsigned code = mysql_errno(m_.get());
  if (code != 0 && code != ER_QUERY_INTERRUPTED) Failure();  // marks a lost connection
  mysql_free_result(res);
  if (broken_) return;
  DrainFollowingResults();
  if (interrupted && code != ER_QUERY_INTERRUPTED && !broken_) {
    // The statement finished before the kill reached it; a kill that
    // arrives between statements may hit the next one, so let a harmless
    // statement take it.
    static constexpr std::string_view kAbsorb = "DO 0";
    if (mysql_real_query(m_.get(), kAbsorb.data(), kAbsorb.size()) != 0 &&
        mysql_errno(m_.get()) != ER_QUERY_INTERRUPTED) {
      Failure();
    }
  }
}

Status MysqlConnection::ExecBlocking(std::string_view sql) {
  if (Status s = PrepareStatement(); !s.ok()) return s;
  if (Status s = Send(sql); !s.ok()) return s;
  return DrainResults();
}

StatusOr<std::unique_ptr<Cursor>> MysqlConnection::QueryBlocking(std::string_view sql,
                                                                 const std::vector<std::string>& params) {
  if (Status s = PrepareStatement(); !s.ok()) return s;
  std::string bound;
  if (!params.empty()) {
    MysqlLexMode mode;
    mode.noBackslashEscapes = m_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES;
    mode.ansiQuotes = m_->server_status & SERVER_STATUS_ANSI_QUOTES;
    MYSQL* m = m_.get();
    auto text = BindMysqlParams(sql, params, mode, [m](std::string_view v) { return Quote(m, v); });
    if (!text.ok()) return text.status();
    bound = std::move(text.value());
    sql = bound;
  }
  if (Status s = Send(sql); !s.ok()) return s;
  // With several statements in one text, the first that yields a result set
  // is the one read ("SET @a = 1; SELECT @a").
  while (true) {
    if (MYSQL_RES* res = mysql_use_result(m_.get())) {
      auto cursor = std::make_unique<MysqlCursor>(this, res);
      streaming_ = cursor.get();
      return std::unique_ptr<Cursor>(std::move(cursor));
    }
    if (mysql_field_count(m_.get()) != 0) return Failure();
    int next = mysql_next_result(m_.get());
    if (next > 0) return Failure();
    if (next < 0) return std::unique_ptr<Cursor>(std::make_unique<MysqlCursor>());
  }
}

Status MysqlConnection::BeginBlocking() {
  Status status = ExecBlocking("START TRANSACTION");
  if (status.ok()) inTx_ = true;
  return status;
}

Status MysqlConnection::CommitBlocking() {
  inTx_ = false;
  return ExecBlocking("COMMIT");
}

Status MysqlConnection::RollbackBlocking() {
  inTx_ = false;
  return ExecBlocking("ROLLBACK");
}

TxState MysqlConnection::Transaction() const {
  if (!m_) return TxState::kUnknown;
  return (m_->server_status & SERVER_STATUS_IN_TRANS) ? TxState::kOpen : TxState::kNone;
}

// The server reports its transaction and autocommit state with every answer,
// so a clean connection costs nothing to check.
bool MysqlConnection::MakeReusableBlocking() {
  if (!m_ || broken_ || streaming_) return false;
  if ((m_->server_status & SERVER_STATUS_IN_TRANS) && !RollbackBlocking().ok()) return false;
  if (!(m_->server_status & SERVER_STATUS_AUTOCOMMIT) && !ExecBlocking("SET autocommit = 1").ok()) return false;
  return !broken_ && (m_->server_status & SERVER_STATUS_IN_TRANS) == 0;
}

class MysqlDriver final : public BlockingDriver {
 public:
  explicit MysqlDriver(MysqlDsn dsn) : dsn_(std::make_shared<const MysqlDsn>(std::move(dsn))) {}

  StatusOr<std::unique_ptr<Connection>> ConnectBlocking() const override {
    auto m = OpenRaw(*dsn_);
    if (!m.ok()) return m.status();
    MYSQL* raw = m.value().get();
    std::string set = "SET";
    bool ownWriteTimeout = false;
    for (const auto& [name, value] : dsn_->sessionVariables) {
      if (set.size() > 3) set += ',';
      set += " SESSION " + name + "=" + SessionValueSql(raw, value);
      ownWriteTimeout = ownWriteTimeout || strcasecmp(name.c_str(), "net_write_timeout") == 0;
    }
    if (!ownWriteTimeout) {
      set += std::string(set.size() > 3 ? "," : "") + " SESSION net_write_timeout=" +
             std::to_string(kStreamWriteTimeoutSeconds);
    }
    if (set.size() > 3 && mysql_real_query(raw, set.data(), set.size()) != 0) return ErrorOf(raw);
    return std::unique_ptr<Connection>(
        std::make_unique<MysqlConnection>(dsn_, std::move(m.value())));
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
