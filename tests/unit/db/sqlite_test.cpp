// The SQLite driver on its own: connection strings, typed values, statement
// texts, buffering, and waiting for locks that other connections hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/driver/driver.hpp"
#include "sqlite_fixture.hpp"

namespace quorvel::db::driver {
namespace {

using db::testing::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeSqliteDriver(dir_.File("test.db"));
    ASSERT_TRUE(made.ok()) << made.status().message();
    driver_ = made.value();
  }

  std::unique_ptr<Connection> Connect() {
    auto conn = driver_->Connect();
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    return conn.ok() ? std::move(conn.value()) : nullptr;
  }

  // The first value of every row, as text; an error ends the list with
  // "error: <message>".
  static std::vector<std::string> Column0(Connection& conn, const std::string& sql,
                                          const std::vector<std::string>& params = {}) {
    std::vector<std::string> out;
    auto cursor = conn.Query(sql, params);
    if (!cursor.ok()) return {"error: " + cursor.status().message()};
    return Drain(**cursor);
  }

  static std::vector<std::string> Drain(Cursor& cursor) {
    std::vector<std::string> out;
    std::vector<Value> values;
    for (;;) {
      auto next = cursor.Next();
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
  auto conn = (*writer)->Connect();
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)").ok());

  auto reader = MakeSqliteDriver("file:" + dir.File("u.db") + "?mode=ro");
  ASSERT_TRUE(reader.ok());
  auto ro = (*reader)->Connect();
  ASSERT_TRUE(ro.ok()) << ro.status().message();
  EXPECT_FALSE((*ro)->Exec("INSERT INTO t VALUES (2)").ok());
  EXPECT_TRUE((*ro)->Exec("SELECT * FROM t").ok());

  auto missing = MakeSqliteDriver("file:" + dir.File("none.db") + "?mode=ro");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE((*missing)->Connect().ok());
}

TEST_F(SqliteTest, ValuesAreTypedByStorageClass) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto cursor = conn->Query("SELECT 42, -1.5, 'héllo', X'00FF', NULL, 9223372036854775807", {});
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  ASSERT_TRUE((*cursor)->Next().value());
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
  EXPECT_FALSE((*cursor)->Next().value());
  EXPECT_FALSE((*cursor)->Next().value());
}

TEST_F(SqliteTest, ExecRunsEveryStatementAndQueryTakesOne) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);\n"
                         "-- a comment\n INSERT INTO t VALUES (2); SELECT * FROM t;").ok());
  EXPECT_EQ(Column0(*conn, "SELECT n FROM t ORDER BY n"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(conn->Exec("").ok());
  EXPECT_TRUE(conn->Exec("  -- nothing\n").ok());

  // Stops at the first failure; what ran before it stays done.
  Status status = conn->Exec("INSERT INTO t VALUES (3); INSERT INTO nowhere VALUES (4); INSERT INTO t VALUES (5)");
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
  ASSERT_TRUE(conn->Exec("CREATE TABLE u (uid TEXT, num INTEGER); INSERT INTO u VALUES ('a''b', 12)").ok());
  EXPECT_EQ(Column0(*conn, "SELECT uid FROM u WHERE uid = ?", {"a'b"}), (std::vector<std::string>{"a'b"}));
  EXPECT_EQ(Column0(*conn, "SELECT uid FROM u WHERE uid = ?", {"x' OR '1'='1"}), (std::vector<std::string>{}));
  // An integer column compares with the text by its number.
  EXPECT_EQ(Column0(*conn, "SELECT uid FROM u WHERE num = ?", {"12"}), (std::vector<std::string>{"a'b"}));
  EXPECT_EQ(Column0(*conn, "SELECT ?", {"1", "2"}).at(0).substr(0, 7), "error: ");
}

TEST_F(SqliteTest, BufferKeepsTheRowsAndAFailureMetWhileReadingAhead) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
  auto cursor = conn->Query("SELECT n FROM t ORDER BY n", {});
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE((*cursor)->Next().value());
  ASSERT_TRUE((*cursor)->Buffer().ok());
  // The connection is free now; the cursor keeps its current row and the rest.
  ASSERT_TRUE(conn->Exec("DELETE FROM t").ok());
  std::vector<Value> v;
  ASSERT_TRUE((*cursor)->Values(v).ok());
  EXPECT_EQ(v.at(0).i, 1);
  EXPECT_EQ(Drain(**cursor), (std::vector<std::string>{"2", "3"}));

  auto failing = conn->Query(
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 5) "
      "SELECT abs(CASE WHEN n = 4 THEN -9223372036854775807 - 1 ELSE n END) FROM g", {});
  ASSERT_TRUE(failing.ok());
  ASSERT_TRUE((*failing)->Buffer().ok());  // before the first row
  EXPECT_EQ(Drain(**failing), (std::vector<std::string>{"1", "2", "3", "error: integer overflow"}));
  EXPECT_FALSE((*failing)->Next().value());
}

TEST_F(SqliteTest, WritersWaitForALockInsteadOfFailing) {
  auto holder = Connect();
  auto waiter = Connect();
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(holder->Exec("CREATE TABLE t (n INTEGER)").ok());
  ASSERT_TRUE(holder->Begin().ok());
  ASSERT_TRUE(holder->Exec("INSERT INTO t VALUES (1)").ok());

  auto blocked = std::async(std::launch::async, [&] { return waiter->Exec("INSERT INTO t VALUES (2)"); });
  // Give the waiter time to meet the lock; it must still be waiting.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(holder->Commit().ok());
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
  ASSERT_TRUE(writer->Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2)").ok());
  auto cursor = reader->Query("SELECT n FROM t ORDER BY n", {});
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE((*cursor)->Next().value());

  auto write = std::async(std::launch::async, [&] {
    Status status = writer->Exec("INSERT INTO t VALUES (3)");
    if (status.ok()) status = writer->Begin();
    if (status.ok()) status = writer->Exec("INSERT INTO t VALUES (4)");
    if (status.ok()) status = writer->Commit();
    return status;
  });
  auto done = write.wait_for(std::chrono::seconds(60));
  EXPECT_EQ(done, std::future_status::ready);
  if (done != std::future_status::ready) (*cursor)->Close();  // let it finish before tearing down
  Status status = write.get();
  EXPECT_TRUE(status.ok()) << status.message();
  // The reader keeps the snapshot it started with.
  EXPECT_EQ(Drain(**cursor), (std::vector<std::string>{"2"}));
}

TEST(SqliteMemoryTest, MemoryDatabaseIsOneDatabaseForAllConnectionsOfItsDriver) {
  {
    auto made = MakeSqliteDriver(":memory:");
    ASSERT_TRUE(made.ok());
    auto a = (*made)->Connect();
    auto b = (*made)->Connect();
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE((*a)->Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)").ok());
    EXPECT_TRUE((*b)->Exec("INSERT INTO t VALUES (2)").ok());
    auto other = MakeSqliteDriver(":memory:");  // another driver: another database
    ASSERT_TRUE(other.ok());
    auto c = (*other)->Connect();
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE((*c)->Exec("INSERT INTO t VALUES (3)").ok());
  }
}

}  // namespace
}  // namespace quorvel::db::driver
