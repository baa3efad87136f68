// The SQLite driver on its own: connection strings, typed values, statement
// texts, buffering, waiting for locks that other connections hold, and where
// statements run (on the caller's thread, and on the worker pool only once
// they meet another connection's lock).
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/driver/driver.hpp"
#include "runtime/io.hpp"
#include "runtime/task.hpp"
#include "sqlite_fixture.hpp"

namespace quorvel::db::driver {
namespace {

using db::testing::TempDir;
using runtime::RunSync;
using runtime::Task;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeSqliteDriver(dir_.File("test.db"));
    ASSERT_TRUE(made.ok()) << made.status().message();
    driver_ = made.value();
  }

  std::unique_ptr<Connection> Connect() {
    auto conn = RunSync(driver_->Connect());
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    return conn.ok() ? std::move(conn.value()) : nullptr;
  }

  // The first value of every row, as text; an error ends the list with
  // "error: <message>".
  static std::vector<std::string> Column0(Connection& conn, const std::string& sql,
                                          const std::vector<std::string>& params = {}) {
    std::vector<std::string> out;
    auto cursor = RunSync(conn.Query(sql, params));
    if (!cursor.ok()) return {"error: " + cursor.status().message()};
    return Drain(**cursor);
  }

  static std::vector<std::string> Drain(Cursor& cursor) {
    std::vector<std::string> out;
    std::vector<Value> values;
    for (;;) {
      auto next = RunSync(cursor.Next());
      if (!next.ok()) {
        out.push_back("error: " + next.status().message());
        break;
      }
      if (!*next) break;
      EXPECT_TRUE(cursor.Values(values).ok());
      const Value& v = values.at(0);
      out.push_back(v.kind == Value::Kind::kInt ? std::to_string(v.i) : std::string(v.text));
    }
    return out;
  }

  static Status Exec(Connection& conn, const std::string& sql) { return RunSync(conn.Exec(sql)); }

  TempDir dir_;
  std::shared_ptr<const Driver> driver_;
};

TEST(SqliteDriverTest, ChecksTheConnectionStringWithoutOpeningIt) {
  TempDir dir;
  const struct {
    std::string connStr;
    bool ok;
  } cases[] = {
      {dir.File("plain.db"), true},
      {":memory:", true},
      {"file:" + dir.File("uri.db") + "?mode=rwc&cache=private", true},
      {"file://localhost" + dir.File("host.db"), true},
      {"file:" + dir.File("sp%20ace.db"), true},
      {"", false},
      {std::string("a\0b", 3), false},
      {"file://example.com/x.db", false},
      {"file:x%zz.db", false},
      {"file:x.db%4", false},
      {"file:x.db?mode=bogus", false},
      {"file:x.db?cache=sometimes", false},
  };
  for (const auto& c : cases) {
    auto made = MakeSqliteDriver(c.connStr);
    EXPECT_EQ(made.ok(), c.ok) << c.connStr << ": " << (made.ok() ? "" : made.status().message());
    if (!made.ok()) {
      EXPECT_NE(made.status().message().find("sqlite"), std::string::npos);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing was opened
  EXPECT_EQ(MakeSqliteDriver("x.db").value()->Placeholder(3), "?");
}

TEST(SqliteDriverTest, FileUriOpensWithItsParameters) {
  TempDir dir;
  auto writer = MakeSqliteDriver("file:" + dir.File("u.db"));
  ASSERT_TRUE(writer.ok());
  auto conn = RunSync((*writer)->Connect());
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE(RunSync((*conn)->Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)")).ok());

  auto reader = MakeSqliteDriver("file:" + dir.File("u.db") + "?mode=ro");
  ASSERT_TRUE(reader.ok());
  auto ro = RunSync((*reader)->Connect());
  ASSERT_TRUE(ro.ok()) << ro.status().message();
  EXPECT_FALSE(RunSync((*ro)->Exec("INSERT INTO t VALUES (2)")).ok());
  EXPECT_TRUE(RunSync((*ro)->Exec("SELECT * FROM t")).ok());

  auto missing = MakeSqliteDriver("file:" + dir.File("none.db") + "?mode=ro");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(RunSync((*missing)->Connect()).ok());
}

TEST_F(SqliteTest, ValuesAreTypedByStorageClass) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto cursor = RunSync(conn->Query("SELECT 42, -1.5, 'héllo', X'00FF', NULL, 9223372036854775807", {}));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  ASSERT_TRUE(RunSync((*cursor)->Next()).value());
  std::vector<Value> v;
  ASSERT_TRUE((*cursor)->Values(v).ok());
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0].kind, Value::Kind::kInt);
  EXPECT_EQ(v[0].i, 42);
  EXPECT_EQ(v[1].kind, Value::Kind::kDouble);
  EXPECT_EQ(v[1].d, -1.5);
  EXPECT_EQ(v[2].kind, Value::Kind::kText);
  EXPECT_EQ(v[2].text, "héllo");
  EXPECT_EQ(v[3].kind, Value::Kind::kBytes);
  EXPECT_EQ(v[3].text, std::string("\0\xff", 2));
  EXPECT_EQ(v[4].kind, Value::Kind::kNull);
  EXPECT_EQ(v[5].i, INT64_MAX);
  EXPECT_FALSE(RunSync((*cursor)->Next()).value());
  EXPECT_FALSE(RunSync((*cursor)->Next()).value());
}

TEST_F(SqliteTest, ExecRunsEveryStatementAndQueryTakesOne) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Exec(*conn, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);\n"
                          "-- a comment\n INSERT INTO t VALUES (2); SELECT * FROM t;").ok());
  EXPECT_EQ(Column0(*conn, "SELECT n FROM t ORDER BY n"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(Exec(*conn, "").ok());
  EXPECT_TRUE(Exec(*conn, "  -- nothing\n").ok());

  // Stops at the first failure; what ran before it stays done.
  Status status = Exec(*conn, "INSERT INTO t VALUES (3); INSERT INTO nowhere VALUES (4); INSERT INTO t VALUES (5)");
  EXPECT_EQ(status.message(), "no such table: nowhere");
  EXPECT_EQ(Column0(*conn, "SELECT n FROM t ORDER BY n"), (std::vector<std::string>{"1", "2", "3"}));

  EXPECT_EQ(Column0(*conn, "SELECT n FROM t WHERE n = 1; -- trailing comment\n;"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Column0(*conn, "SELECT 1; DELETE FROM t"),
            (std::vector<std::string>{"error: sqlite: a query must be a single statement"}));
  EXPECT_EQ(Column0(*conn, "SELECT COUNT(*) FROM t"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(Column0(*conn, "   "), (std::vector<std::string>{}));
  EXPECT_EQ(Column0(*conn, "SELEKT"), (std::vector<std::string>{"error: near \"SELEKT\": syntax error"}));
}

TEST_F(SqliteTest, ParametersAreBoundAsTextNeverSpliced) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Exec(*conn, "CREATE TABLE u (uid TEXT, num INTEGER); INSERT INTO u VALUES ('a''b', 12)").ok());
  EXPECT_EQ(Column0(*conn, "SELECT uid FROM u WHERE uid = ?", {"a'b"}), (std::vector<std::string>{"a'b"}));
  EXPECT_EQ(Column0(*conn, "SELECT uid FROM u WHERE uid = ?", {"x' OR '1'='1"}), (std::vector<std::string>{}));
  // An integer column compares with the text by its number.
  EXPECT_EQ(Column0(*conn, "SELECT uid FROM u WHERE num = ?", {"12"}), (std::vector<std::string>{"a'b"}));
  EXPECT_EQ(Column0(*conn, "SELECT ?", {"1", "2"}).at(0).substr(0, 7), "error: ");
}

TEST_F(SqliteTest, BufferKeepsTheRowsAndAFailureMetWhileReadingAhead) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Exec(*conn, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
  auto cursor = RunSync(conn->Query("SELECT n FROM t ORDER BY n", {}));
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(RunSync((*cursor)->Next()).value());
  ASSERT_TRUE(RunSync((*cursor)->Buffer()).ok());
  // The connection is free now; the cursor keeps its current row and the rest.
  ASSERT_TRUE(Exec(*conn, "DELETE FROM t").ok());
  std::vector<Value> v;
  ASSERT_TRUE((*cursor)->Values(v).ok());
  EXPECT_EQ(v.at(0).i, 1);
  EXPECT_EQ(Drain(**cursor), (std::vector<std::string>{"2", "3"}));

  auto failing = RunSync(conn->Query(
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 5) "
      "SELECT abs(CASE WHEN n = 4 THEN -9223372036854775807 - 1 ELSE n END) FROM g", {}));
  ASSERT_TRUE(failing.ok());
  ASSERT_TRUE(RunSync((*failing)->Buffer()).ok());  // before the first row
  EXPECT_EQ(Drain(**failing), (std::vector<std::string>{"1", "2", "3", "error: integer overflow"}));
  EXPECT_FALSE(RunSync((*failing)->Next()).value());

  // A long result is read ahead whole, across the slices that let the I/O
  // thread serve others.
  auto big = RunSync(conn->Query(
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 20000) SELECT n FROM g", {}));
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE(RunSync((*big)->Buffer()).ok());
  std::vector<std::string> rows = Drain(**big);
  ASSERT_EQ(rows.size(), 20000u);
  EXPECT_EQ(rows.front(), "1");
  EXPECT_EQ(rows.back(), "20000");
}

TEST_F(SqliteTest, TransactionStateAndReuseComeFromTheLibrary) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Exec(*conn, "CREATE TABLE t (n INTEGER UNIQUE)").ok());
  EXPECT_EQ(conn->Transaction(), TxState::kNone);
  EXPECT_TRUE(RunSync(conn->MakeReusable()));

  // Opened by Begin, or by the client's own SQL; either way a rollback
  // makes the connection reusable, and nothing of it stays.
  for (const char* begin : {"", "BEGIN"}) {
    SCOPED_TRACE(*begin ? begin : "Begin()");
    Status begun = *begin ? Exec(*conn, begin) : RunSync(conn->Begin());
    ASSERT_TRUE(begun.ok()) << begun.message();
    ASSERT_TRUE(Exec(*conn, "INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(conn->Transaction(), TxState::kOpen);
    EXPECT_TRUE(RunSync(conn->MakeReusable()));
    EXPECT_EQ(conn->Transaction(), TxState::kNone);
    EXPECT_EQ(Column0(*conn, "SELECT COUNT(*) FROM t"), (std::vector<std::string>{"0"}));
  }

  // A statement that makes SQLite roll the whole transaction back shows at
  // once; so does the client's own COMMIT.
  ASSERT_TRUE(RunSync(conn->Begin()).ok());
  ASSERT_TRUE(Exec(*conn, "INSERT INTO t VALUES (1)").ok());
  Status failed = Exec(*conn, "INSERT OR ROLLBACK INTO t VALUES (1)");
  EXPECT_NE(failed.message().find("UNIQUE constraint failed"), std::string::npos) << failed.message();
  EXPECT_EQ(conn->Transaction(), TxState::kNone);
  ASSERT_TRUE(RunSync(conn->Begin()).ok());
  ASSERT_TRUE(Exec(*conn, "INSERT INTO t VALUES (2); COMMIT").ok());
  EXPECT_EQ(conn->Transaction(), TxState::kNone);
  EXPECT_EQ(Column0(*conn, "SELECT n FROM t"), (std::vector<std::string>{"2"}));

  // A result still being read cannot be vouched for.
  auto cursor = RunSync(conn->Query("SELECT n FROM t", {}));
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(RunSync((*cursor)->Next()).value());
  EXPECT_FALSE(RunSync(conn->MakeReusable()));
  RunSync((*cursor)->Close());
  EXPECT_TRUE(RunSync(conn->MakeReusable()));
}

TEST_F(SqliteTest, FailureThatEndsATransactionWhileReadingAheadIsReportedBeforeAnythingRuns) {
  // A failure met by Buffer() is the cursor's to report after its rows; if
  // it ended the transaction, the next statement must not run in
  // autocommit meanwhile.
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Exec(*conn, "CREATE TABLE t (n INTEGER UNIQUE); CREATE TABLE log (n INTEGER)").ok());
  ASSERT_TRUE(RunSync(conn->Begin()).ok());
  ASSERT_TRUE(Exec(*conn, "INSERT INTO t VALUES (1)").ok());
  auto cursor = RunSync(conn->Query("INSERT OR ROLLBACK INTO t VALUES (2), (1) RETURNING n", {}));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  ASSERT_TRUE(RunSync((*cursor)->Buffer()).ok());
  ASSERT_EQ(conn->Transaction(), TxState::kNone);
  Status next = Exec(*conn, "INSERT INTO log VALUES (1)");
  EXPECT_NE(next.message().find("UNIQUE constraint failed"), std::string::npos) << next.message();
  EXPECT_EQ(Drain(**cursor).back().substr(0, 7), "error: ");
  EXPECT_EQ(Column0(*conn, "SELECT COUNT(*) FROM log"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Column0(*conn, "SELECT COUNT(*) FROM t"), (std::vector<std::string>{"0"}));
  // Reported once; the connection goes on.
  EXPECT_TRUE(Exec(*conn, "INSERT INTO log VALUES (2)").ok());
}

TEST_F(SqliteTest, WritersWaitForALockInsteadOfFailing) {
  auto holder = Connect();
  auto waiter = Connect();
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(Exec(*holder, "CREATE TABLE t (n INTEGER)").ok());
  ASSERT_TRUE(RunSync(holder->Begin()).ok());
  ASSERT_TRUE(Exec(*holder, "INSERT INTO t VALUES (1)").ok());

  auto blocked = std::async(std::launch::async, [&] { return Exec(*waiter, "INSERT INTO t VALUES (2)"); });
  // Give the waiter time to meet the lock; it must still be waiting.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(RunSync(holder->Commit()).ok());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Status status = blocked.get();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(Column0(*holder, "SELECT n FROM t ORDER BY rowid"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SqliteTest, OpenReaderDoesNotBlockWriters) {
  // A cursor left open across requests must not stop other connections (the
  // same session's included) from writing and committing.
  auto reader = Connect();
  auto writer = Connect();
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(Exec(*writer, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2)").ok());
  auto cursor = RunSync(reader->Query("SELECT n FROM t ORDER BY n", {}));
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(RunSync((*cursor)->Next()).value());

  auto write = std::async(std::launch::async, [&] {
    Status status = Exec(*writer, "INSERT INTO t VALUES (3)");
    if (status.ok()) status = RunSync(writer->Begin());
    if (status.ok()) status = Exec(*writer, "INSERT INTO t VALUES (4)");
    if (status.ok()) status = RunSync(writer->Commit());
    return status;
  });
  auto done = write.wait_for(std::chrono::seconds(60));
  EXPECT_EQ(done, std::future_status::ready);
  if (done != std::future_status::ready) RunSync((*cursor)->Close());  // let it finish before tearing down
  Status status = write.get();
  EXPECT_TRUE(status.ok()) << status.message();
  // The reader keeps the snapshot it started with.
  EXPECT_EQ(Drain(**cursor), (std::vector<std::string>{"2"}));
}

// ---- Where statements run ----------------------------------------------

// Threads that drive tasks mark themselves; a pool thread never does. The
// SQL function where() tells on which kind of thread a statement evaluates.
thread_local bool onCallerThread = false;

void Where(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_text(context, onCallerThread ? "caller" : "pool", -1, SQLITE_STATIC);
}

int AddWhere(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "where_run", 0, SQLITE_UTF8, nullptr, Where, nullptr, nullptr);
}

class SqliteThreadTest : public SqliteTest {
 protected:
  void SetUp() override {
    // Every connection the process opens from here on has where_run().
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(AddWhere));
    onCallerThread = true;
    SqliteTest::SetUp();
  }
  void TearDown() override {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(AddWhere));
    onCallerThread = false;
  }
};

Task<void> RunExec(Connection& conn, std::string sql, Status* out, bool* done) {
  *out = co_await conn.Exec(sql);
  *done = true;
}

// While `waiter` waits for the lock `holder` keeps, the calling thread runs
// statements of a third connection; then `holder` commits.
Task<std::vector<std::string>> WaitBeside(Connection& holder, Connection& waiter, Connection& other, Status* waited) {
  std::vector<std::string> seen;
  const runtime::Home& home = co_await runtime::CurrentHome{};
  bool done = false;
  runtime::Start(home, RunExec(waiter, "INSERT INTO t VALUES (2, where_run()); INSERT INTO t VALUES (3, where_run())",
                               waited, &done));
  for (int i = 0; i < 5; ++i) {
    auto cursor = co_await other.Query("SELECT where_run(), COUNT(*) FROM t", {});
    if (!cursor.ok()) co_return std::vector<std::string>{"error: " + cursor.status().message()};
    StatusOr<bool> next = co_await (*cursor)->Next();
    std::vector<Value> values;
    if (next.ok() && *next && (*cursor)->Values(values).ok()) {
      seen.push_back(std::string(values[0].text) + " " + std::to_string(values[1].i));
    }
    co_await runtime::Sleep(std::chrono::milliseconds(20));
  }
  seen.push_back(done ? "waiter done early" : "waiter waiting");
  Status committed = co_await holder.Commit();
  if (!committed.ok()) seen.push_back("commit: " + committed.message());
  for (int i = 0; i < 3000 && !done; ++i) co_await runtime::Sleep(std::chrono::milliseconds(10));
  seen.push_back(done ? "waiter done" : "waiter still waiting");
  co_return seen;
}

TEST_F(SqliteThreadTest, StatementsRunOnTheCallersThreadAndMoveToThePoolAtALock) {
  auto holder = Connect();
  auto waiter = Connect();
  auto other = Connect();
  ASSERT_TRUE(holder && waiter && other);
  ASSERT_TRUE(Exec(*holder, "CREATE TABLE t (n INTEGER, at TEXT)").ok());
  ASSERT_TRUE(Exec(*holder, "INSERT INTO t VALUES (0, where_run())").ok());
  EXPECT_EQ(Column0(*holder, "SELECT at FROM t"), (std::vector<std::string>{"caller"}));

  ASSERT_TRUE(RunSync(holder->Begin()).ok());
  ASSERT_TRUE(Exec(*holder, "INSERT INTO t VALUES (1, where_run())").ok());
  Status waited;
  std::vector<std::string> seen = RunSync(WaitBeside(*holder, *waiter, *other, &waited));
  // The caller's thread stayed free for the other connection, which never
  // met a lock; the waiter's statement, and the one after it in the same
  // text, ran on the pool.
  EXPECT_EQ(seen, (std::vector<std::string>{"caller 1", "caller 1", "caller 1", "caller 1", "caller 1",
                                            "waiter waiting", "waiter done"}));
  EXPECT_TRUE(waited.ok()) << waited.message();
  EXPECT_EQ(Column0(*other, "SELECT n || ' ' || at FROM t ORDER BY n"),
            (std::vector<std::string>{"0 caller", "1 caller", "2 pool", "3 pool"}));
  // Back on the caller's thread for the next statement.
  EXPECT_EQ(Column0(*waiter, "SELECT where_run()"), (std::vector<std::string>{"caller"}));
}

Task<void> NextInto(Cursor& cursor, StatusOr<bool>* out, bool* done) {
  *out = co_await cursor.Next();
  *done = true;
}

// Steps `cursor` while `raw` holds an exclusive lock, which it then lets go;
// returns the rows read and whether the first step waited.
Task<std::vector<std::string>> ReadBeside(Cursor& cursor, sqlite3* raw) {
  std::vector<std::string> seen;
  const runtime::Home& home = co_await runtime::CurrentHome{};
  StatusOr<bool> next = false;
  bool done = false;
  runtime::Start(home, NextInto(cursor, &next, &done));
  seen.push_back(done ? "read at once" : "waiting");
  if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) seen.push_back("commit failed");
  for (int i = 0; i < 6000 && !done; ++i) co_await runtime::Sleep(std::chrono::milliseconds(10));
  std::vector<Value> values;
  for (int i = 0; i < 10 && next.ok() && *next && cursor.Values(values).ok(); ++i) {
    seen.push_back(std::to_string(values[0].i) + " " + std::string(values[1].text));
    next = co_await cursor.Next();
  }
  if (!next.ok()) seen.push_back("error: " + next.status().message());
  co_return seen;
}

TEST_F(SqliteThreadTest, AReaderThatMeetsALockStepsAgainOnThePool) {
  // In the rollback-journal mode (here: a file only read through this
  // driver, so it keeps that mode) a writer's exclusive lock stops readers.
  const std::string file = dir_.File("journal.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto made = MakeSqliteDriver("file:" + file + "?mode=ro");
  ASSERT_TRUE(made.ok());
  auto reader = RunSync((*made)->Connect());
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  auto cursor = RunSync((*reader)->Query("SELECT n, where_run() FROM t", {}));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();

  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The step that met the lock ran on the pool; the next one was back.
  EXPECT_EQ(RunSync(ReadBeside(**cursor, raw)), (std::vector<std::string>{"waiting", "1 pool", "2 caller"}));
  cursor->reset();
  sqlite3_close(raw);
}

TEST(SqliteMemoryTest, MemoryDatabaseIsOneDatabaseForAllConnectionsOfItsDriver) {
  auto made = MakeSqliteDriver(":memory:");
  ASSERT_TRUE(made.ok());
  auto a = RunSync((*made)->Connect());
  auto b = RunSync((*made)->Connect());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(RunSync((*a)->Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)")).ok());
  EXPECT_TRUE(RunSync((*b)->Exec("INSERT INTO t VALUES (2)")).ok());
  auto other = MakeSqliteDriver(":memory:");  // another driver: another database
  ASSERT_TRUE(other.ok());
  auto c = RunSync((*other)->Connect());
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(RunSync((*c)->Exec("INSERT INTO t VALUES (3)")).ok());
}

}  // namespace
}  // namespace quorvel::db::driver
