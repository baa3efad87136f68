// The embedded SQLite driver ("sqlite"): a file path, a "file:" URI or
// ":memory:".
//
// Choices, and why:
//  - Statements run on the calling thread, the I/O thread of the session:
//    SQLite works on a local file in this process, so a statement costs no
//    trip to another thread. What could keep that thread waiting is a lock
//    another connection holds (a writer in its transaction). SQLite itself
//    tells the two cases apart: it calls the connection's busy handler only
//    when a statement meets such a lock. On the calling thread the handler
//    declines at once, SQLite answers SQLITE_BUSY, and the statement goes on
//    from where it stopped on the worker pool (runtime::Blocking), where the
//    handler waits for the lock as long as it is held. "Where it stopped":
//    a step that met a lock at its start resumes there when called again
//    (a cursor simply steps again); the rest of an Exec's text follows the
//    statement that met the lock to the pool; preparing has no effects and
//    is simply repeated. The connection then comes back to the I/O thread
//    for its next call.
//  - A long result read row by row is sliced by the layer above, which lets
//    the I/O thread serve others between rows; Buffer() yields the same
//    way. A single long step cannot be sliced: a sort or an aggregate over a
//    huge table, a large write, or the disk's flush at a commit hold the I/O
//    thread for as long as they take.
//  - Each connection is its own sqlite3* opened without SQLite's own mutex:
//    the layer above uses a connection from one task at a time, and a task
//    that moved to the pool leaves the connection alone until it is back.
//  - File databases are switched to write-ahead logging when a connection
//    opens (the setting is kept in the file). A session's cursor can stay
//    open across requests for as long as its client likes; in the classic
//    rollback-journal mode its read lock would stop every writer, the same
//    session's own statements on its other connections included, which would
//    wait for ever. With WAL, readers and the one writer never block each
//    other.
//  - A lock that another connection holds is waited for without limit, never
//    answered with "database is locked" at once. Transactions start with
//    BEGIN IMMEDIATE so that they take the write lock up front: a deferred
//    transaction that read first and wrote later could fail at once on a
//    conflict that no waiting can resolve.
//  - ":memory:" is a database private to this driver (so shared by every
//    session of the process, like a file would be) that lives in a fresh
//    temporary directory, removed when the driver goes. A plain in-memory
//    SQLite database belongs to one connection only, so a session's second
//    connection would see an empty database.
//  - Exec runs every statement of its text in order and stops at the first
//    failure (statements before it stay done). Query takes one statement;
//    a text holding more is refused rather than partly run.
//  - Values by storage class: INTEGER -> kInt, REAL -> kDouble, TEXT ->
//    kText, BLOB -> kBytes, NULL -> kNull. Placeholders are "?".
//  - The transaction state is sqlite3_get_autocommit's: a statement that
//    makes SQLite roll the whole transaction back (INSERT OR ROLLBACK, a full
//    disk) shows at once, without a round trip.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/driver/driver.hpp"
#include "runtime/io.hpp"

namespace quorvel::db::driver {

namespace {

constexpr std::string_view kMemory = ":memory:";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Checks what SQLite would otherwise only find when the first connection
// opens: the escapes, the authority, and the values of the parameters that
// take a fixed set.
Status CheckUri(std::string_view uri) {
  // The URI is not quoted: it may carry a key or password parameter.
  auto bad = [](const std::string& why) { return Status::Error("sqlite: malformed file URI: " + why); };
  std::string_view rest = uri.substr(5);  // after "file:"
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? "" : rest.substr(question + 1);
  if (path.starts_with("//")) {
    size_t slash = path.find('/', 2);
    std::string_view authority = path.substr(2, slash == std::string_view::npos ? path.npos : slash - 2);
    if (!authority.empty() && authority != "localhost") {
      return bad("the authority must be empty or \"localhost\"");
    }
  }
  if (!PercentDecode(path)) return bad("a \"%\" must be followed by two hexadecimal digits");
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq));
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) return bad("a \"%\" must be followed by two hexadecimal digits");
    if (*key == "mode" && *value != "ro" && *value != "rw" && *value != "rwc" && *value != "memory") {
      return bad("mode must be ro, rw, rwc or memory");
    }
    if (*key == "cache" && *value != "shared" && *value != "private") {
      return bad("cache must be shared or private");
    }
  }
  return Status::Ok();
}

using runtime::Task;

Status SqliteError(sqlite3* db) { return Status::Error(sqlite3_errmsg(db)); }

// Errors after which a fresh connection may do better than this one.
bool IsFatal(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

// Waits for as long as the lock is held: another session's transaction ends
// when its client commits, rolls back or its session is swept.
int WaitForLock(int attempt) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 20, 50, 100};
  constexpr int kSteps = sizeof kDelaysMs / sizeof kDelaysMs[0];
  sqlite3_sleep(kDelaysMs[attempt < kSteps ? attempt : kSteps - 1]);
  return 1;
}

// One connection, shared by the Connection and its cursors so that a cursor
// outliving its Connection is safe.
struct SqliteSession {
  sqlite3* db = nullptr;
  bool broken = false;
  // The busy handler waits (on a pool thread) or declines (on the calling
  // thread); `declined` records that it declined since the last call began.
  bool mayWait = false;
  bool declined = false;
  // A failure that ended the open transaction while a cursor read ahead,
  // not yet seen by anyone: the next statement reports it instead of
  // running in autocommit.
  Status unreported;

  // close_v2 waits for statements a caller still holds before it frees the
  // connection, instead of failing.
  ~SqliteSession() { sqlite3_close_v2(db); }

  static int OnBusy(void* arg, int attempt) {
    auto* s = static_cast<SqliteSession*>(arg);
    if (s->mayWait) return WaitForLock(attempt);
    s->declined = true;
    return 0;
  }

  Status Fail(int rc) {
    if (IsFatal(rc)) broken = true;
    return SqliteError(db);
  }

  bool InTransaction() const { return sqlite3_get_autocommit(db) == 0; }

  // Calls `call` (calls into SQLite that may be made again after one of them
  // met another connection's lock) here; when it met such a lock, calls it
  // again on the worker pool, where the busy handler waits.
  template <typename Call>
  Task<std::invoke_result_t<Call&>> Run(Call call) {
    declined = false;
    auto result = call();
    if (!declined) co_return result;
    co_return co_await runtime::Blocking([this, &call] {
      declined = false;
      mayWait = true;
      auto again = call();
      mayWait = false;
      return again;
    });
  }
};

// The statements of one Exec text, run in order. Kept across the move to
// the pool, so that the statement that met a lock goes on from there and the
// rest follows it.
struct ExecRun {
  const char* p;
  const char* end;
  sqlite3_stmt* stmt = nullptr;  // the statement under way
  explicit ExecRun(std::string_view sql) : p(sql.data()), end(sql.data() + sql.size()) {}
  ~ExecRun() { sqlite3_finalize(stmt); }
  ExecRun(const ExecRun&) = delete;
  ExecRun& operator=(const ExecRun&) = delete;

  // Runs on until the text ends, a statement fails, or (while the busy
  // handler declines) a statement meets another connection's lock; then the
  // caller sees s.declined and calls again elsewhere.
  Status Go(SqliteSession& s) {
    for (;;) {
      if (!stmt) {
        if (p >= end) return Status::Ok();
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(s.db, p, static_cast<int>(end - p), &stmt, &tail);
        if (rc != SQLITE_OK) return s.Fail(rc);  // `p` stays: preparing again is harmless
        p = tail;
        if (!stmt) continue;  // only blanks or comments
      }
      int rc;
      do {
        rc = sqlite3_step(stmt);
      } while (rc == SQLITE_ROW);
      if (rc != SQLITE_DONE) {
        Status error = s.Fail(rc);
        if (!s.declined) {
          sqlite3_finalize(stmt);
          stmt = nullptr;
        }
        return error;
      }
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
  }
};

// One value of a row read ahead by Buffer(); text lives in the row's arena.
struct StoredValue {
  Value::Kind kind = Value::Kind::kNull;
  int64_t i = 0;
  double d = 0;
  size_t offset = 0;
  size_t size = 0;
};

struct StoredRow {
  std::string arena;
  std::vector<StoredValue> values;
};

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(std::shared_ptr<SqliteSession> session, sqlite3_stmt* stmt)
      : s_(std::move(session)), stmt_(stmt), inTransaction_(s_->InTransaction()) {
    int n = sqlite3_column_count(stmt_);
    columns_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      columns_.emplace_back(name ? name : "");
    }
  }
  ~SqliteCursor() override { Abandon(); }

  const std::vector<std::string>& Columns() const override { return columns_; }

  Task<StatusOr<bool>> Next() override {
    if (buffered_) {
      if (next_ < rows_.size()) {
        current_ = next_++;
        co_return true;
      }
      rows_.clear();
      buffered_ = false;
      done_ = true;
      if (!bufferedError_.ok()) co_return std::exchange(bufferedError_, Status::Ok());
      co_return false;
    }
    if (done_) co_return false;
    int rc = co_await s_->Run([this] { return Step(); });
    onRow_ = rc == SQLITE_ROW;
    if (onRow_) co_return true;
    if (rc == SQLITE_DONE) {
      Abandon();
      co_return false;
    }
    Status error = s_->Fail(rc);
    Abandon();
    co_return error;
  }

  Status Values(std::vector<Value>& out) override {
    out.resize(columns_.size());
    if (buffered_) {
      const StoredRow& row = rows_[current_];
      for (size_t c = 0; c < out.size(); ++c) {
        const StoredValue& stored = row.values[c];
        Value& value = out[c];
        value.kind = stored.kind;
        value.i = stored.i;
        value.d = stored.d;
        value.text = std::string_view(row.arena).substr(stored.offset, stored.size);
      }
      return Status::Ok();
    }
    if (done_) return Status::Error("sqlite: no current row");
    for (size_t c = 0; c < out.size(); ++c) {
      int col = static_cast<int>(c);
      Value& value = out[c];
      value.text = {};
      switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER:
          value.kind = Value::Kind::kInt;
          value.i = sqlite3_column_int64(stmt_, col);
          break;
        case SQLITE_FLOAT:
          value.kind = Value::Kind::kDouble;
          value.d = sqlite3_column_double(stmt_, col);
          break;
        case SQLITE_TEXT: {
          value.kind = Value::Kind::kText;
          auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
          value.text = std::string_view(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
          break;
        }
        case SQLITE_BLOB: {
          value.kind = Value::Kind::kBytes;
          auto blob = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
          value.text = std::string_view(blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
          break;
        }
        default:
          value.kind = Value::Kind::kNull;
          break;
      }
    }
    return Status::Ok();
  }

  // Reads the rest into memory and lets go of the statement, so the
  // connection is free for its transaction's next statement (which could
  // otherwise change the rows under the cursor). A failure while reading is
  // kept and reported by Next() after the rows read before it.
  Task<Status> Buffer() override {
    if (done_ || buffered_) co_return Status::Ok();
    std::vector<StoredRow> rows;
    std::vector<Value> values;
    // The row the cursor stands on now stays current.
    const bool onRow = onRow_;
    auto store = [&] {
      Values(values);
      StoredRow row;
      row.values.resize(values.size());
      for (size_t c = 0; c < values.size(); ++c) {
        StoredValue& stored = row.values[c];
        stored.kind = values[c].kind;
        stored.i = values[c].i;
        stored.d = values[c].d;
        stored.offset = row.arena.size();
        stored.size = values[c].text.size();
        row.arena.append(values[c].text);
      }
      rows.push_back(std::move(row));
    };
    if (onRow) store();
    Status error;
    auto slice = std::chrono::steady_clock::now();
    for (;;) {
      int rc = co_await s_->Run([this] { return Step(); });
      if (rc == SQLITE_ROW) {
        store();
        // A long result: let the I/O thread serve others now and then.
        if (rows.size() % 256 == 0 && std::chrono::steady_clock::now() - slice >= kSlice) {
          co_await runtime::Yield{};
          slice = std::chrono::steady_clock::now();
        }
        continue;
      }
      if (rc != SQLITE_DONE) error = s_->Fail(rc);
      break;
    }
    Abandon();
    // A failure that ended the transaction this cursor was read in: nothing
    // may run in autocommit before the reader learns it.
    if (!error.ok() && inTransaction_ && !s_->InTransaction()) s_->unreported = error;
    done_ = false;
    buffered_ = true;
    rows_ = std::move(rows);
    bufferedError_ = std::move(error);
    current_ = 0;
    next_ = onRow ? 1 : 0;
    co_return Status::Ok();
  }

  // Finalizing never waits: an unfinished statement is simply dropped.
  Task<void> Close() override {
    Abandon();
    co_return;
  }

  void Abandon() override {
    if (stmt_) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
    done_ = true;
    onRow_ = false;
    if (buffered_) {
      buffered_ = false;
      rows_.clear();
      bufferedError_ = Status::Ok();
    }
  }

 private:
  static constexpr auto kSlice = std::chrono::milliseconds(2);

  // A step that met a lock is stepped again, which resumes it. Should SQLite
  // ever have ended the statement instead, a second step would start it over
  // and repeat rows already delivered: the lock is then reported.
  int Step() {
    if (s_->mayWait && stepped_ && !sqlite3_stmt_busy(stmt_)) return SQLITE_BUSY;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) stepped_ = true;
    return rc;
  }

  std::shared_ptr<SqliteSession> s_;
  sqlite3_stmt* stmt_;
  const bool inTransaction_;  // opened inside a transaction
  std::vector<std::string> columns_;
  bool done_ = false;
  bool onRow_ = false;    // stepped onto a row that is still current
  bool stepped_ = false;  // a row has been delivered
  bool buffered_ = false;
  std::vector<StoredRow> rows_;
  size_t current_ = 0;
  size_t next_ = 0;
  Status bufferedError_;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(std::shared_ptr<SqliteSession> session) : s_(std::move(session)) {}

  Task<Status> Exec(std::string_view sql) override {
    if (!s_->unreported.ok()) co_return std::exchange(s_->unreported, Status::Ok());
    co_return co_await Run(sql);
  }

  Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql,
                                               const std::vector<std::string>& params) override {
    if (!s_->unreported.ok()) co_return std::exchange(s_->unreported, Status::Ok());
    StatusOr<sqlite3_stmt*> prepared = co_await s_->Run([this, sql] { return Prepare(sql); });
    if (!prepared.ok()) co_return prepared.status();
    sqlite3_stmt* stmt = *prepared;
    for (size_t i = 0; i < params.size(); ++i) {
      int rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                                 static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) {
        Status error = s_->Fail(rc);
        sqlite3_finalize(stmt);
        co_return error;
      }
    }
    co_return std::unique_ptr<Cursor>(std::make_unique<SqliteCursor>(s_, stmt));
  }

  Task<Status> Begin() override {
    s_->unreported = Status::Ok();
    co_return co_await Run("BEGIN IMMEDIATE");
  }
  Task<Status> Commit() override {
    s_->unreported = Status::Ok();
    co_return co_await Run("COMMIT");
  }
  Task<Status> Rollback() override {
    s_->unreported = Status::Ok();
    co_return co_await Run("ROLLBACK");
  }

  bool Broken() const override { return s_->broken; }
  TxState Transaction() const override { return s_->InTransaction() ? TxState::kOpen : TxState::kNone; }

  // The library knows the transaction state and its unfinished statements:
  // a clean connection costs nothing, one inside a transaction a rollback.
  Task<bool> MakeReusable() override {
    s_->unreported = Status::Ok();
    if (s_->broken) co_return false;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(s_->db, nullptr); stmt; stmt = sqlite3_next_stmt(s_->db, stmt)) {
      if (sqlite3_stmt_busy(stmt)) co_return false;  // a result still being read
    }
    if (s_->InTransaction()) {
      Status rolledBack = co_await Run("ROLLBACK");
      if (!rolledBack.ok()) co_return false;
    }
    co_return !s_->InTransaction();
  }

  // Runs every statement of `sql` (see ExecRun).
  Task<Status> Run(std::string_view sql) {
    ExecRun run(sql);
    co_return co_await s_->Run([this, &run] { return run.Go(*s_); });
  }

 private:
  // The one statement of a query's text, or why there is none. Makes no
  // change, so it may be called again after it met a lock.
  StatusOr<sqlite3_stmt*> Prepare(std::string_view sql) {
    const char* end = sql.data() + sql.size();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(s_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return s_->Fail(rc);
    if (stmt) {
      Status more = CheckNothingFollows(tail, end);
      if (!more.ok()) {
        sqlite3_finalize(stmt);
        return more;
      }
      return stmt;
    }
    // A text of blanks and comments: an empty result, as for a SELECT that
    // finds nothing.
    rc = sqlite3_prepare_v2(s_->db, "SELECT 1 WHERE 0", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return s_->Fail(rc);
    return stmt;
  }

  Status CheckNothingFollows(const char* p, const char* end) {
    while (p < end) {
      sqlite3_stmt* next = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(s_->db, p, static_cast<int>(end - p), &next, &tail);
      if (rc != SQLITE_OK) return s_->Fail(rc);
      if (next) {
        sqlite3_finalize(next);
        return Status::Error("sqlite: a query must be a single statement");
      }
      p = tail;
    }
    return Status::Ok();
  }

  std::shared_ptr<SqliteSession> s_;
};

class SqliteDriver final : public Driver {
 public:
  explicit SqliteDriver(std::string target) : target_(std::move(target)) {}

  ~SqliteDriver() override {
    if (tempDir_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      unlink((tempFile_ + suffix).c_str());
    }
    rmdir(tempDir_.c_str());
  }

  // Opening a local file: on the calling thread, like every statement.
  Task<StatusOr<std::unique_ptr<Connection>>> Connect() const override {
    auto path = Path();
    if (!path.ok()) co_return path.status();
    auto session = std::make_shared<SqliteSession>();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(path->c_str(), &session->db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = session->db ? sqlite3_errmsg(session->db) : sqlite3_errstr(rc);
      co_return Status::Error("sqlite: " + message + ": " + *path);
    }
    sqlite3_extended_result_codes(session->db, 1);
    sqlite3_busy_handler(session->db, &SqliteSession::OnBusy, session.get());
    auto conn = std::make_unique<SqliteConnection>(std::move(session));
    // A read-only or in-memory database keeps its journal mode; that is no
    // reason to refuse the connection.
    (void)co_await conn->Run("PRAGMA journal_mode=WAL");
    co_return std::unique_ptr<Connection>(std::move(conn));
  }

  std::string Placeholder(int) const override { return "?"; }

 private:
  // The name handed to SQLite; for ":memory:" a file in a temporary
  // directory made on first use.
  StatusOr<std::string> Path() const {
    if (target_ != kMemory) return target_;
    std::lock_guard lock(mu_);
    if (tempFile_.empty()) {
      const char* tmp = getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-sqlite-XXXXXX";
      if (!mkdtemp(pattern.data())) {
        return Status::Error("sqlite: cannot make a directory for the in-memory database in " + pattern +
                             ": " + std::strerror(errno));
      }
      tempDir_ = pattern;
      tempFile_ = pattern + "/memory.db";
    }
    return tempFile_;
  }

  std::string target_;
  mutable std::mutex mu_;
  mutable std::string tempDir_;   // GUARDED_BY(mu_)
  mutable std::string tempFile_;  // GUARDED_BY(mu_)
};

}  // namespace

StatusOr<std::shared_ptr<const Driver>> MakeSqliteDriver(std::string_view connStr) {
  if (connStr.empty()) return Status::Error("sqlite: the connection string is empty");
  if (connStr.find('\0') != std::string_view::npos) {
    return Status::Error("sqlite: the connection string holds a NUL byte");
  }
  if (connStr.starts_with("file:")) {
    Status status = CheckUri(connStr);
    if (!status.ok()) return status;
  }
  return std::shared_ptr<const Driver>(std::make_shared<SqliteDriver>(std::string(connStr)));
}

}  // namespace quorvel::db::driver
