// The embedded SQLite driver ("sqlite"): a file path, a "file:" URI or
// ":memory:".
//
// Choices, and why:
//  - Each connection is its own sqlite3* opened without SQLite's own mutex:
//    the layer above uses a connection from one thread at a time.
//  - File databases are switched to write-ahead logging when a connection
//    opens (the setting is kept in the file). A session's cursor can stay
//    open across requests for as long as its client likes; in the classic
//    rollback-journal mode its read lock would stop every writer, the same
//    session's own statements on its other connections included, which would
//    wait for ever. With WAL, readers and the one writer never block each
//    other.
//  - A lock that another connection holds is waited for without limit (a
//    busy handler that never gives up), never answered with "database is
//    locked" at once. Transactions start with BEGIN IMMEDIATE so that they
//    take the write lock up front: a deferred transaction that read first
//    and wrote later could fail at once on a conflict that no waiting can
//    resolve.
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
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/driver/blocking.hpp"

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
int WaitForLock(void*, int attempt) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 20, 50, 100};
  constexpr int kSteps = sizeof kDelaysMs / sizeof kDelaysMs[0];
  sqlite3_sleep(kDelaysMs[attempt < kSteps ? attempt : kSteps - 1]);
  return 1;
}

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

class SqliteCursor : public BlockingCursor {
 public:
  SqliteCursor(sqlite3* db, sqlite3_stmt* stmt, bool* broken) : db_(db), stmt_(stmt), broken_(broken) {
    int n = sqlite3_column_count(stmt_);
    columns_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      columns_.emplace_back(name ? name : "");
    }
  }
  ~SqliteCursor() override { CloseBlocking(); }

  const std::vector<std::string>& Columns() const override { return columns_; }

  StatusOr<bool> NextBlocking() override {
    if (buffered_) {
      if (next_ < rows_.size()) {
        current_ = next_++;
        return true;
      }
      rows_.clear();
      buffered_ = false;
      done_ = true;
      if (!bufferedError_.ok()) return std::exchange(bufferedError_, Status::Ok());
      return false;
    }
    if (done_) return false;
    int rc = sqlite3_step(stmt_);
    onRow_ = rc == SQLITE_ROW;
    if (onRow_) return true;
    if (rc == SQLITE_DONE) {
      CloseBlocking();
      return false;
    }
    Status error = SqliteError(db_);
    if (IsFatal(rc)) *broken_ = true;
    CloseBlocking();
    return error;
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
  Status BufferBlocking() override {
    if (done_ || buffered_) return Status::Ok();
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
    for (;;) {
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) {
        store();
        continue;
      }
      if (rc != SQLITE_DONE) {
        error = SqliteError(db_);
        if (IsFatal(rc)) *broken_ = true;
      }
      break;
    }
    CloseBlocking();
    done_ = false;
    buffered_ = true;
    rows_ = std::move(rows);
    bufferedError_ = std::move(error);
    current_ = 0;
    next_ = onRow ? 1 : 0;
    return Status::Ok();
  }

  void CloseBlocking() override {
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
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* broken_;
  std::vector<std::string> columns_;
  bool done_ = false;
  bool onRow_ = false;  // stepped onto a row that is still current
  bool buffered_ = false;
  std::vector<StoredRow> rows_;
  size_t current_ = 0;
  size_t next_ = 0;
  Status bufferedError_;
};

class SqliteConnection : public BlockingConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  // close_v2 waits for statements a caller still holds before it frees the
  // connection, instead of failing.
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  Status ExecBlocking(std::string_view sql) override {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
      if (rc != SQLITE_OK) return Fail(rc);
      p = tail;
      if (!stmt) continue;  // only blanks or comments
      do {
        rc = sqlite3_step(stmt);
      } while (rc == SQLITE_ROW);
      if (rc != SQLITE_DONE) {
        Status error = Fail(rc);
        sqlite3_finalize(stmt);
        return error;
      }
      sqlite3_finalize(stmt);
    }
    return Status::Ok();
  }

  StatusOr<std::unique_ptr<Cursor>> QueryBlocking(std::string_view sql,
                                                  const std::vector<std::string>& params) override {
    const char* end = sql.data() + sql.size();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(rc);
    if (stmt) {
      Status more = CheckNothingFollows(tail, end);
      if (!more.ok()) {
        sqlite3_finalize(stmt);
        return more;
      }
    } else {
      // A text of blanks and comments: an empty result, as for a SELECT
      // that finds nothing.
      rc = sqlite3_prepare_v2(db_, "SELECT 1 WHERE 0", -1, &stmt, nullptr);
      if (rc != SQLITE_OK) return Fail(rc);
    }
    for (size_t i = 0; i < params.size(); ++i) {
      rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                             static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) {
        Status error = Fail(rc);
        sqlite3_finalize(stmt);
        return error;
      }
    }
    return std::unique_ptr<Cursor>(std::make_unique<SqliteCursor>(db_, stmt, &broken_));
  }

  Status BeginBlocking() override { return ExecBlocking("BEGIN IMMEDIATE"); }
  Status CommitBlocking() override { return ExecBlocking("COMMIT"); }
  Status RollbackBlocking() override { return ExecBlocking("ROLLBACK"); }
  bool Broken() const override { return broken_; }
  TxState Transaction() const override { return sqlite3_get_autocommit(db_) ? TxState::kNone : TxState::kOpen; }
  bool MakeReusableBlocking() override {
    if (broken_) return false;
    if (!sqlite3_get_autocommit(db_) && !RollbackBlocking().ok()) return false;
    return sqlite3_get_autocommit(db_) != 0;
  }

 private:
  Status Fail(int rc) {
    if (IsFatal(rc)) broken_ = true;
    return SqliteError(db_);
  }

  Status CheckNothingFollows(const char* p, const char* end) {
    while (p < end) {
      sqlite3_stmt* next = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &next, &tail);
      if (rc != SQLITE_OK) return Fail(rc);
      if (next) {
        sqlite3_finalize(next);
        return Status::Error("sqlite: a query must be a single statement");
      }
      p = tail;
    }
    return Status::Ok();
  }

  sqlite3* db_;
  bool broken_ = false;
};

class SqliteDriver : public BlockingDriver {
 public:
  explicit SqliteDriver(std::string target) : target_(std::move(target)) {}

  ~SqliteDriver() override {
    if (tempDir_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      unlink((tempFile_ + suffix).c_str());
    }
    rmdir(tempDir_.c_str());
  }

  StatusOr<std::unique_ptr<Connection>> ConnectBlocking() const override {
    auto path = Path();
    if (!path.ok()) return path.status();
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(path->c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return Status::Error("sqlite: " + message + ": " + *path);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, WaitForLock, nullptr);
    auto conn = std::make_unique<SqliteConnection>(db);
    // A read-only or in-memory database keeps its journal mode; that is no
    // reason to refuse the connection.
    (void)conn->ExecBlocking("PRAGMA journal_mode=WAL");
    return std::unique_ptr<Connection>(std::move(conn));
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
