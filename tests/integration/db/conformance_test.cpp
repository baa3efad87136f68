// One table of behaviours that every driver must show through the public
// database API (OpenDatabase and the statement operations), run against
// every driver configuration: SQLite in a temporary file, PostgreSQL and
// MariaDB natively, and both servers again through ODBC.
//
// Transactions that the database or the client's own SQL ends are among
// the behaviours: a deadlock's victim (every server) and a raw COMMIT.
//
// Where drivers legitimately differ (MariaDB's text protocol delivers every
// value as the server's text; SQLite has no boolean or date type), the
// configuration says what to write and what to expect. Everything else is
// the same expectation for all.
//
// Tables carry the process id in their names: CTest runs the cases of
// several programs at once against the same servers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/globals.hpp"
#include "db/access.hpp"
#include "runtime/io.hpp"
#include "runtime/task.hpp"
#include "support/servers.hpp"

namespace quorvel::db {
namespace {

using config::Globals;
using runtime::RunSync;

enum class Family { kSqlite, kPostgres, kMysql };

// Positions in ValueCase::expected.
enum Config { kSqlite, kPostgres, kMysql, kOdbcPostgres, kOdbcMysql, kConfigs };

struct DriverConfig {
  Config id;
  std::string label;       // test name suffix
  std::string driverName;  // Globals.DBType
  std::string settingKey;  // the test server setting holding the connection string; "" for SQLite
  Family family;
};

// Names the configuration in test names and CTest's output.
void PrintTo(const DriverConfig& config, std::ostream* os) { *os << config.label; }

const DriverConfig kDriverConfigs[] = {
    {kSqlite, "sqlite", "sqlite", "", Family::kSqlite},
    {kPostgres, "postgres", "postgres", "PG_CONNSTR", Family::kPostgres},
    {kMysql, "mysql", "mysql", "MYSQL_DSN", Family::kMysql},
    {kOdbcPostgres, "odbc_postgres", "odbc", "ODBC_PG_CONNSTR", Family::kPostgres},
    {kOdbcMysql, "odbc_mysql", "odbc", "ODBC_MYSQL_CONNSTR", Family::kMysql},
};

// A selected expression in each SQL dialect and its text per configuration
// (a null text: the configuration has no such value).
struct ValueCase {
  const char* what;
  const char* sqlite;
  const char* postgres;
  const char* mysql;
  std::array<std::optional<std::string>, kConfigs> expected;  // by Config
};

const std::string kBytes("\x00\xff\x41", 3);

const ValueCase kValueCases[] = {
    // what, SQLite, PostgreSQL, MariaDB; sqlite, postgres, mysql, odbc_postgres, odbc_mysql
    {"NULL", "NULL", "NULL::text", "NULL", {"", "", "", "", ""}},
    {"empty text", "''", "''::text", "''", {"", "", "", "", ""}},
    {"text", "'héllo wörld'", "'héllo wörld'::text", "'héllo wörld'",
     {"héllo wörld", "héllo wörld", "héllo wörld", "héllo wörld", "héllo wörld"}},
    {"negative integer", "-42", "-42", "-42", {"-42", "-42", "-42", "-42", "-42"}},
    {"largest 64-bit integer", "9223372036854775807", "9223372036854775807::bigint",
     "9223372036854775807",
     {"9223372036854775807", "9223372036854775807", "9223372036854775807", "9223372036854775807",
      "9223372036854775807"}},
    {"double 1000000", "1000000.0", "1000000::float8", "CAST(1000000 AS DOUBLE)",
     {"1e+06", "1e+06", "1000000", "1e+06", "1e+06"}},
    {"double 123456", "123456.0", "123456::float8", "CAST(123456 AS DOUBLE)",
     {"123456", "123456", "123456", "123456", "123456"}},
    {"double 0.00001", "0.00001", "0.00001::float8", "CAST(0.00001 AS DOUBLE)",
     {"1e-05", "1e-05", "0.00001", "1e-05", "1e-05"}},
    {"double 2.5", "2.5", "2.5::float8", "CAST(2.5 AS DOUBLE)", {"2.5", "2.5", "2.5", "2.5", "2.5"}},
    {"32-bit float 0.1", nullptr, "0.1::real", "CAST(0.1 AS FLOAT)",
     {std::nullopt, "0.1", "0.1", "0.1", "0.1"}},
    {"boolean true", "1 = 1", "TRUE", "TRUE", {"1", "true", "1", "1", "1"}},
    {"boolean false", "1 = 0", "FALSE", "FALSE", {"0", "false", "0", "0", "0"}},
    {"timestamp", "'2024-02-29 13:04:05.25'", "TIMESTAMP '2024-02-29 13:04:05.25'",
     "TIMESTAMP'2024-02-29 13:04:05.25'",
     {"2024-02-29 13:04:05.25", "2024-02-29T13:04:05.25Z", "2024-02-29 13:04:05.25",
      "2024-02-29T13:04:05.25Z", "2024-02-29T13:04:05.25Z"}},
    {"whole-second timestamp", "'1999-12-31 23:59:59'", "TIMESTAMP '1999-12-31 23:59:59'",
     "TIMESTAMP'1999-12-31 23:59:59'",
     {"1999-12-31 23:59:59", "1999-12-31T23:59:59Z", "1999-12-31 23:59:59", "1999-12-31T23:59:59Z",
      "1999-12-31T23:59:59Z"}},
    {"date", "'2024-02-29'", "DATE '2024-02-29'", "DATE'2024-02-29'",
     {"2024-02-29", "2024-02-29T00:00:00Z", "2024-02-29", "2024-02-29T00:00:00Z",
      "2024-02-29T00:00:00Z"}},
    {"decimal", "CAST(12.50 AS NUMERIC)", "CAST(12.50 AS NUMERIC(10,2))", "CAST(12.50 AS DECIMAL(10,2))",
     {"12.5", "12.50", "12.50", "12.50", "12.50"}},
    {"binary", "X'00FF41'", "'\\x00ff41'::bytea", "X'00FF41'", {kBytes, kBytes, kBytes, kBytes, kBytes}},
};

// A query of 1000 rows that the database itself fails at row 500.
std::string MidwayFailure(Family family) {
  switch (family) {
    case Family::kSqlite:  // abs() of the smallest integer overflows
      return "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000) "
             "SELECT n, abs(CASE WHEN n = 500 THEN -9223372036854775807 - 1 ELSE n END) AS v FROM g";
    case Family::kPostgres:
      return "SELECT g AS n, 1 / (500 - g) AS v FROM generate_series(1, 1000) g";
    case Family::kMysql:  // the subquery yields two rows for n = 500 only
      return "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000) "
             "SELECT n, (SELECT 1 UNION ALL SELECT 2 FROM DUAL WHERE g.n = 500) AS v FROM g";
  }
  return "";
}

std::string QuotedName(Family family, const std::string& name) {
  if (family == Family::kMysql) return "`" + name + "`";
  return "\"" + name + "\"";
}

class Conformance : public ::testing::TestWithParam<DriverConfig> {
 protected:
  void SetUp() override {
    const DriverConfig& config = GetParam();
    if (config.settingKey.empty()) {
      char pattern[] = "/tmp/quorvel-conformance-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      scratchDir_ = pattern;
      connStr_ = scratchDir_ + "/test.db";
    } else {
      connStr_ = testing::ServerSetting(config.settingKey);
      if (connStr_.empty()) GTEST_SKIP() << config.settingKey << " is not set: servers not started";
    }
    Globals.DBType = config.driverName;
    Globals.AuthTableName.clear();
    Globals.LowerCaseCol = false;
    Globals.MaxRows = 0;
  }

  void TearDown() override {
    if (!created_.empty()) {
      Globals.AuthTableName.clear();
      auto handle = RunSync(OpenDatabase(connStr_, soap::Login{}));
      if (handle.ok()) {
        for (const std::string& table : created_) (void)RunSync(ExecuteSql(**handle, nullptr, "DROP TABLE " + table));
      }
    }
    if (!scratchDir_.empty()) std::filesystem::remove_all(scratchDir_);
  }

  Family family() const { return GetParam().family; }

  std::unique_ptr<Handle> Open() {
    auto handle = RunSync(OpenDatabase(connStr_, soap::Login{}));
    EXPECT_TRUE(handle.ok()) << handle.status().message();
    return handle.ok() ? std::move(handle.value()) : nullptr;
  }

  // Creates a table unique to this process; dropped in TearDown.
  std::string CreateTable(Handle& db, const std::string& base, const std::string& columns) {
    std::string name = base + "_" + std::to_string(getpid());
    (void)RunSync(ExecuteSql(db, nullptr, "DROP TABLE " + name));  // left over from a crashed run
    Status status = RunSync(ExecuteSql(db, nullptr, "CREATE TABLE " + name + " (" + columns + ")"));
    EXPECT_TRUE(status.ok()) << status.message();
    created_.push_back(name);
    return name;
  }

  // A table (n INTEGER, s VARCHAR) holding n = 1..count, s = "s<n>".
  std::string NumberTable(Handle& db, const std::string& base, int count) {
    std::string table = CreateTable(db, base, "n INTEGER, s VARCHAR(100)");
    for (int first = 1; first <= count; first += 500) {
      std::string sql = "INSERT INTO " + table + " (n, s) VALUES ";
      for (int n = first; n < first + 500 && n <= count; ++n) {
        if (n != first) sql += ", ";
        sql += "(" + std::to_string(n) + ", 's" + std::to_string(n) + "')";
      }
      Status status = RunSync(ExecuteSql(db, nullptr, sql));
      EXPECT_TRUE(status.ok()) << status.message();
    }
    return table;
  }

  // Every value of every row, through QueryAndFetchAll.
  std::vector<std::vector<std::string>> Values(Handle& db, Tx* tx, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto rows = RunSync(QueryAndFetchAll(db, tx, sql));
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
    if (!rows.ok()) return out;
    for (const soap::ArrayOfCol& row : rows->ArrayOfCol) {
      auto& values = out.emplace_back();
      for (const soap::Col& col : row.Col) values.push_back(col.Value);
    }
    return out;
  }

  std::string Count(Handle& db, const std::string& table) {
    auto rows = Values(db, nullptr, "SELECT COUNT(*) FROM " + table);
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "?";
  }

  // Fetches until the end and returns the `n` values read; stops at an
  // error (reported as a test failure).
  std::vector<std::string> FetchRest(Cursor& cursor, int limit = 100000) {
    std::vector<std::string> values;
    for (int i = 0; i < limit; ++i) {
      auto row = RunSync(FetchOne(cursor));
      EXPECT_TRUE(row.ok()) << row.status().message();
      if (!row.ok() || !row->has_value()) break;
      values.push_back((**row).Col.at(0).Value);
    }
    return values;
  }

  std::string connStr_;
  std::string scratchDir_;
  std::vector<std::string> created_;
};

std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back(std::to_string(n));
  return out;
}

TEST_P(Conformance, StatementsRunAndFailuresKeepTheSessionUsable) {
  auto db = Open();
  ASSERT_TRUE(db);
  std::string table = CreateTable(*db, "stmt", "n INTEGER, s VARCHAR(100)");
  for (std::string sql : {"INSERT INTO " + table + " (n, s) VALUES (1, 'one'), (2, 'two')",
                          "UPDATE " + table + " SET s = 'zwei' WHERE n = 2",
                          "DELETE FROM " + table + " WHERE n = 1",
                          "SELECT * FROM " + table}) {
    Status status = RunSync(ExecuteSql(*db, nullptr, sql));
    EXPECT_TRUE(status.ok()) << sql << ": " << status.message();
  }
  EXPECT_EQ(Values(*db, nullptr, "SELECT n, s FROM " + table),
            (std::vector<std::vector<std::string>>{{"2", "zwei"}}));

  // The database's own message comes back, and the next statement works.
  for (std::string bad : {std::string("SELEKT 1"), "INSERT INTO no_such_table_" + std::to_string(getpid()) + " VALUES (1)"}) {
    Status status = RunSync(ExecuteSql(*db, nullptr, bad));
    EXPECT_FALSE(status.ok()) << bad;
    EXPECT_FALSE(status.message().empty()) << bad;
    auto query = RunSync(QueryAndFetchOne(*db, nullptr, bad));
    EXPECT_FALSE(query.ok()) << bad;
    auto all = RunSync(QueryAndFetchAll(*db, nullptr, bad));
    EXPECT_FALSE(all.ok()) << bad;
  }
  EXPECT_EQ(Count(*db, table), "1");
}

TEST_P(Conformance, CursorReadsEveryRowOnceAndStaysAtItsEnd) {
  auto db = Open();
  ASSERT_TRUE(db);
  std::string table = NumberTable(*db, "cursor", 3);

  auto first = RunSync(QueryAndFetchOne(*db, nullptr, "SELECT n, s FROM " + table + " ORDER BY n"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(first->has_value());
  FirstRow& row = **first;
  ASSERT_EQ(row.row.Col.size(), 2u);
  EXPECT_EQ(row.row.Col[0].Name, "N");
  EXPECT_EQ(row.row.Col[0].Value, "1");
  EXPECT_EQ(row.row.Col[1].Name, "S");
  EXPECT_EQ(row.row.Col[1].Value, "s1");
  EXPECT_EQ(FetchRest(*row.cursor), Numbers(2, 3));
  for (int i = 0; i < 2; ++i) {  // the end stays the end
    auto more = RunSync(FetchOne(*row.cursor));
    ASSERT_TRUE(more.ok()) << more.status().message();
    EXPECT_FALSE(more->has_value());
  }

  std::string none = "SELECT n FROM " + table + " WHERE n > 100";
  auto empty = RunSync(QueryAndFetchOne(*db, nullptr, none));
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_FALSE(empty->has_value());
  auto all = RunSync(QueryAndFetchAll(*db, nullptr, none));
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_TRUE(all->ArrayOfCol.empty());

  // Columns of the same name each keep their own place; names repeat per row.
  auto twice = RunSync(QueryAndFetchAll(*db, nullptr, "SELECT n AS x, s AS x FROM " + table + " ORDER BY n"));
  ASSERT_TRUE(twice.ok()) << twice.status().message();
  ASSERT_EQ(twice->ArrayOfCol.size(), 3u);
  for (const soap::ArrayOfCol& r : twice->ArrayOfCol) {
    ASSERT_EQ(r.Col.size(), 2u);
    EXPECT_EQ(r.Col[0].Name, "X");
    EXPECT_EQ(r.Col[1].Name, "X");
  }
  EXPECT_EQ(twice->ArrayOfCol[2].Col[1].Value, "s3");
}

TEST_P(Conformance, MaxRowsLimitsAWholeResult) {
  auto db = Open();
  ASSERT_TRUE(db);
  std::string table = NumberTable(*db, "maxrows", 10);
  const struct {
    int64_t maxRows;
    int expected;
  } cases[] = {{0, 10}, {3, 3}, {10, 10}, {25, 10}, {1, 1}, {-1, 1}, {-7, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("MaxRows " + std::to_string(c.maxRows));
    Globals.MaxRows = c.maxRows;
    auto rows = Values(*db, nullptr, "SELECT n FROM " + table + " ORDER BY n");
    std::vector<std::vector<std::string>> expected;
    for (int n = 1; n <= c.expected; ++n) expected.push_back({std::to_string(n)});
    EXPECT_EQ(rows, expected);
  }
}

TEST_P(Conformance, ColumnNamesFollowTheCaseSetting) {
  auto db = Open();
  ASSERT_TRUE(db);
  std::string sql = "SELECT 1 AS Total_Amount, 2 AS " + QuotedName(family(), "Größe_ǅ_Σς");
  const struct {
    bool lower;
    std::vector<std::string> names;
  } cases[] = {
      {false, {"TOTAL_AMOUNT", "GRÖßE_Ǆ_ΣΣ"}},
      {true, {"total_amount", "größe_ǆ_σς"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower ? "lower case" : "upper case");
    Globals.LowerCaseCol = c.lower;
    auto one = RunSync(QueryAndFetchOne(*db, nullptr, sql));
    ASSERT_TRUE(one.ok()) << one.status().message();
    ASSERT_TRUE(one->has_value());
    std::vector<std::string> names;
    for (const soap::Col& col : (**one).row.Col) names.push_back(col.Name);
    EXPECT_EQ(names, c.names);
    auto all = RunSync(QueryAndFetchAll(*db, nullptr, sql));
    ASSERT_TRUE(all.ok()) << all.status().message();
    ASSERT_EQ(all->ArrayOfCol.size(), 1u);
    ASSERT_EQ(all->ArrayOfCol[0].Col.size(), 2u);
    EXPECT_EQ(all->ArrayOfCol[0].Col[1].Name, c.names[1]);
  }
}

TEST_P(Conformance, ValuesBecomeTheirTexts) {
  auto db = Open();
  ASSERT_TRUE(db);
  const DriverConfig& config = GetParam();
  for (const ValueCase& c : kValueCases) {
    const std::optional<std::string>& expected = c.expected[config.id];
    const char* expr = family() == Family::kSqlite     ? c.sqlite
                       : family() == Family::kPostgres ? c.postgres
                                                       : c.mysql;
    if (!expected || !expr) continue;
    SCOPED_TRACE(std::string(c.what) + ": " + expr);
    auto rows = Values(*db, nullptr, std::string("SELECT ") + expr + " AS v");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 1u);
    EXPECT_EQ(rows[0][0], *expected);
  }
}

TEST_P(Conformance, AuthenticationTableDecidesTheLogin) {
  std::string table, numeric;
  {
    auto db = Open();
    ASSERT_TRUE(db);
    table = CreateTable(*db, "auth", "uid VARCHAR(100), pwd VARCHAR(100)");
    numeric = CreateTable(*db, "authnum", "uid VARCHAR(100), pwd INTEGER");
    for (std::string sql : {"INSERT INTO " + table + " (uid, pwd) VALUES ('alice', 'Secret'), ('nobody', NULL)",
                            "INSERT INTO " + numeric + " (uid, pwd) VALUES ('bob', 1234)"}) {
      Status status = RunSync(ExecuteSql(*db, nullptr, sql));
      ASSERT_TRUE(status.ok()) << status.message();
    }
  }
  const std::string fetchFailed = "fetch to " + table + " faild.\n";
  const std::string scanFailed = "scan to " + table + " faild.\n";
  const std::string authFailed = "auth to " + table + " faild.\n";
  const struct {
    std::string table, uid, pwd, error;  // error "" = logged in
  } cases[] = {
      {table, "alice", "Secret", ""},
      {table, "alice", "secret", authFailed},
      {table, "alice", "Secret ", authFailed},
      {table, "alice", "", authFailed},
      {table, "carol", "Secret", fetchFailed},
      {table, "nobody", "", scanFailed},
      // The user id is data, never SQL.
      {table, "x' OR '1'='1", "Secret", fetchFailed},
      {table, "alice' --", "Secret", fetchFailed},
      {table, "\\' OR 1=1 -- ", "Secret", fetchFailed},
      {numeric, "bob", "1234", ""},
      {numeric, "bob", "1234.0", "auth to " + numeric + " faild.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("uid [" + c.uid + "] pwd [" + c.pwd + "]");
    Globals.AuthTableName = c.table;
    soap::Login login;
    login.Uid = c.uid;
    login.Pwd = c.pwd;
    auto handle = RunSync(OpenDatabase(connStr_, login));
    if (c.error.empty()) {
      ASSERT_TRUE(handle.ok()) << handle.status().message();
      EXPECT_TRUE(RunSync(ExecuteSql(**handle, nullptr, "SELECT 1")).ok());
    } else {
      ASSERT_FALSE(handle.ok());
      EXPECT_EQ(handle.status().message(), c.error);
    }
  }

  // A lookup that fails returns the database's own error.
  Globals.AuthTableName = "no_such_table_" + std::to_string(getpid());
  soap::Login login;
  login.Uid = "alice";
  auto missing = RunSync(OpenDatabase(connStr_, login));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.status().message().empty());
  EXPECT_EQ(missing.status().message().find("faild"), std::string::npos) << missing.status().message();

  // Without a table any user gets in.
  Globals.AuthTableName.clear();
  login.Uid = "anyone";
  login.Pwd = "anything";
  EXPECT_TRUE(RunSync(OpenDatabase(connStr_, login)).ok());
}

TEST_P(Conformance, ExecuteWhileACursorIsOpenRunsBesideIt) {
  auto db = Open();
  ASSERT_TRUE(db);
  // Large enough that the result is still streaming when the statement runs.
  std::string table = NumberTable(*db, "beside", 3000);
  std::string other = CreateTable(*db, "beside_log", "n INTEGER");

  auto first = RunSync(QueryAndFetchOne(*db, nullptr, "SELECT n FROM " + table + " ORDER BY n"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(first->has_value());
  Status status = RunSync(ExecuteSql(*db, nullptr, "INSERT INTO " + other + " (n) VALUES (7)"));
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(Values(*db, nullptr, "SELECT n FROM " + other), (std::vector<std::vector<std::string>>{{"7"}}));
  auto second = RunSync(QueryAndFetchOne(*db, nullptr, "SELECT n FROM " + table + " WHERE n > 2990 ORDER BY n"));
  ASSERT_TRUE(second.ok()) << second.status().message();
  ASSERT_TRUE(second->has_value());

  EXPECT_EQ(FetchRest(*(**first).cursor), Numbers(2, 3000));
  EXPECT_EQ(FetchRest(*(**second).cursor), Numbers(2992, 3000));
}

TEST_P(Conformance, StatementInsideATransactionWhileItsCursorStreams) {
  auto db = Open();
  ASSERT_TRUE(db);
  std::string table = NumberTable(*db, "txstream", 3000);
  std::string other = CreateTable(*db, "txstream_log", "n INTEGER");

  auto tx = RunSync(db->Begin());
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  auto first = RunSync(QueryAndFetchOne(*db, tx->get(), "SELECT n FROM " + table + " ORDER BY n"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(first->has_value());
  Status status = RunSync(ExecuteSql(*db, tx->get(), "INSERT INTO " + other + " (n) VALUES (1)"));
  ASSERT_TRUE(status.ok()) << status.message();
  status = RunSync(ExecuteSql(*db, tx->get(), "DELETE FROM " + table + " WHERE n > 1500"));
  ASSERT_TRUE(status.ok()) << status.message();
  // A second cursor in the same transaction sees the transaction's own work.
  EXPECT_EQ(Values(*db, tx->get(), "SELECT COUNT(*) FROM " + table), (std::vector<std::vector<std::string>>{{"1500"}}));
  // The first cursor still gives the rows its query found, in order.
  EXPECT_EQ(FetchRest(*(**first).cursor), Numbers(2, 3000));
  status = RunSync((*tx)->Commit());
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(Count(*db, other), "1");
  EXPECT_EQ(Count(*db, table), "1500");
}

TEST_P(Conformance, CommitAndRollbackEndTheCursorsOpenedInside) {
  auto db = Open();
  ASSERT_TRUE(db);
  std::string table = NumberTable(*db, "txend", 5000);
  std::string other = CreateTable(*db, "txend_log", "n INTEGER");
  // A cursor opened outside every transaction is not theirs to end.
  auto outside = RunSync(QueryAndFetchOne(*db, nullptr, "SELECT n FROM " + table + " ORDER BY n"));
  ASSERT_TRUE(outside.ok()) << outside.status().message();
  ASSERT_TRUE(outside->has_value());

  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::string mark = commit ? "1" : "2";
    auto tx = RunSync(db->Begin());
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    Status status = RunSync(ExecuteSql(*db, tx->get(), "INSERT INTO " + other + " (n) VALUES (" + mark + ")"));
    ASSERT_TRUE(status.ok()) << status.message();
    // Barely read: most of the result is still on its way when the
    // transaction ends.
    auto inside = RunSync(QueryAndFetchOne(*db, tx->get(), "SELECT n FROM " + table + " ORDER BY n"));
    ASSERT_TRUE(inside.ok()) << inside.status().message();
    ASSERT_TRUE(inside->has_value());
    status = commit ? RunSync((*tx)->Commit()) : RunSync((*tx)->Rollback());
    EXPECT_TRUE(status.ok()) << status.message();
    for (int i = 0; i < 2; ++i) {
      auto row = RunSync(FetchOne(*(**inside).cursor));
      ASSERT_TRUE(row.ok()) << row.status().message();
      EXPECT_FALSE(row->has_value());
    }
    // Ended either way: a second end is refused.
    EXPECT_FALSE(RunSync((*tx)->Commit()).ok());
    EXPECT_FALSE(RunSync((*tx)->Rollback()).ok());
  }
  // Only the committed insert stays, seen from another session too.
  EXPECT_EQ(Values(*db, nullptr, "SELECT n FROM " + other), (std::vector<std::vector<std::string>>{{"1"}}));
  auto second = Open();
  ASSERT_TRUE(second);
  EXPECT_EQ(Values(*second, nullptr, "SELECT n FROM " + other), (std::vector<std::vector<std::string>>{{"1"}}));

  // A transaction dropped unended is rolled back, never committed.
  {
    auto tx = RunSync(db->Begin());
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    Status status = RunSync(ExecuteSql(*db, tx->get(), "INSERT INTO " + other + " (n) VALUES (3)"));
    ASSERT_TRUE(status.ok()) << status.message();
  }
  EXPECT_EQ(Count(*db, other), "1");

  EXPECT_EQ(FetchRest(*(**outside).cursor), Numbers(2, 5000));
}

TEST_P(Conformance, QueryFailingMidwayIsAnErrorNotAShortResult) {
  auto db = Open();
  ASSERT_TRUE(db);
  const std::string sql = MidwayFailure(family());

  auto all = RunSync(QueryAndFetchAll(*db, nullptr, sql));
  EXPECT_FALSE(all.ok()) << "got " << (all.ok() ? all->ArrayOfCol.size() : 0) << " rows";
  if (!all.ok()) {
    EXPECT_FALSE(all.status().message().empty());
  }

  // Row by row: some rows may come first, but the rows end in the error.
  auto first = RunSync(QueryAndFetchOne(*db, nullptr, sql));
  if (first.ok()) {
    ASSERT_TRUE(first->has_value()) << "the failing query looked empty";
    bool failed = false;
    for (int i = 0; i < 1001 && !failed; ++i) {
      auto row = RunSync(FetchOne(*(**first).cursor));
      if (!row.ok()) {
        failed = true;
        EXPECT_FALSE(row.status().message().empty());
      } else {
        ASSERT_TRUE(row->has_value()) << "the rows ended without the error after " << i + 1;
      }
    }
    EXPECT_TRUE(failed);
    // The failure ended the cursor.
    auto after = RunSync(FetchOne(*(**first).cursor));
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->has_value());
  }

  // Inside a transaction too; the session goes on working afterwards.
  auto tx = RunSync(db->Begin());
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  EXPECT_FALSE(RunSync(QueryAndFetchAll(*db, tx->get(), sql)).ok());
  (void)RunSync((*tx)->Rollback());
  EXPECT_EQ(Values(*db, nullptr, "SELECT 1"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_P(Conformance, ClientsOwnCommitEndsTheTransactionAndTheNextStatementBeginsANewOne) {
  auto db = Open();
  auto other = Open();
  ASSERT_TRUE(db && other);
  std::string table = CreateTable(*db, "rawcommit", "n INTEGER");
  auto tx = RunSync(db->Begin());
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  for (std::string sql : {"INSERT INTO " + table + " (n) VALUES (1)", std::string("COMMIT")}) {
    Status status = RunSync(ExecuteSql(*db, tx->get(), sql));
    ASSERT_TRUE(status.ok()) << sql << ": " << status.message();
  }
  EXPECT_EQ(Count(*other, table), "1");
  // Inside a new transaction, not in autocommit.
  Status status = RunSync(ExecuteSql(*db, tx->get(), "INSERT INTO " + table + " (n) VALUES (2)"));
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(Count(*other, table), "1");
  status = RunSync((*tx)->Rollback());
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(Values(*other, nullptr, "SELECT n FROM " + table), (std::vector<std::vector<std::string>>{{"1"}}));
}

runtime::Task<void> ExecInto(Handle& db, Tx* tx, std::string sql, Status* out, int* done) {
  *out = co_await ExecuteSql(db, tx, sql);
  ++*done;
}

// Each transaction updates one row, then the other's: both wait, and the
// database must pick a victim. Both second updates run at once on the
// calling thread's home; returns their outcomes.
runtime::Task<std::vector<Status>> CrossUpdates(Handle& a, Tx& ta, Handle& b, Tx& tb, std::string table) {
  std::vector<Status> results(2, Status::Error("did not finish within a minute"));
  Status first = co_await ExecuteSql(a, &ta, "UPDATE " + table + " SET v = v + 1 WHERE id = 1");
  Status second = co_await ExecuteSql(b, &tb, "UPDATE " + table + " SET v = v + 10 WHERE id = 2");
  if (!first.ok() || !second.ok()) co_return std::vector<Status>{first, second};
  const runtime::Home& home = co_await runtime::CurrentHome{};
  int done = 0;
  runtime::Start(home, ExecInto(a, &ta, "UPDATE " + table + " SET v = v + 1 WHERE id = 2", &results[0], &done));
  runtime::Start(home, ExecInto(b, &tb, "UPDATE " + table + " SET v = v + 10 WHERE id = 1", &results[1], &done));
  for (int i = 0; i < 6000 && done < 2; ++i) co_await runtime::Sleep(std::chrono::milliseconds(10));
  co_return results;
}

TEST_P(Conformance, DeadlockVictimLearnsThatItsTransactionWasRolledBack) {
  // SQLite takes the write lock at BEGIN: its writers queue, they never
  // deadlock (the unit tests show its transactions rolled back otherwise).
  if (family() == Family::kSqlite) GTEST_SKIP() << "writers cannot deadlock";
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  std::string table = CreateTable(*a, "deadlock", "id INTEGER PRIMARY KEY, v INTEGER");  // row locks, not a scan's
  Status status = RunSync(ExecuteSql(*a, nullptr, "INSERT INTO " + table + " (id, v) VALUES (1, 0), (2, 0)"));
  ASSERT_TRUE(status.ok()) << status.message();
  auto ta = RunSync(a->Begin());
  auto tb = RunSync(b->Begin());
  ASSERT_TRUE(ta.ok() && tb.ok());

  std::vector<Status> results = RunSync(CrossUpdates(*a, **ta, *b, **tb, table));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_NE(results[0].ok(), results[1].ok()) << results[0].message() << " / " << results[1].message();
  const bool aLost = !results[0].ok();
  Handle& victim = aLost ? *a : *b;
  Tx& victimTx = aLost ? **ta : **tb;
  Tx& survivorTx = aLost ? **tb : **ta;
  const std::string reason = results[aLost ? 0 : 1].message();
  EXPECT_NE(reason.find("eadlock"), std::string::npos) << reason;

  // The victim's next statement fails, and its commit says why.
  status = RunSync(ExecuteSql(victim, &victimTx, "UPDATE " + table + " SET v = v + 100 WHERE id = 1"));
  EXPECT_FALSE(status.ok());
  status = RunSync(victimTx.Commit());
  EXPECT_EQ(status.message().substr(0, 25), "transaction rolled back: ") << status.message();
  EXPECT_NE(status.message().find("eadlock"), std::string::npos) << status.message();
  status = RunSync(survivorTx.Commit());
  EXPECT_TRUE(status.ok()) << status.message();

  // The survivor's two updates and nothing of the victim's.
  const std::string won = aLost ? "10" : "1";
  EXPECT_EQ(Values(*a, nullptr, "SELECT id, v FROM " + table + " ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", won}, {"2", won}}));
  // Both sessions go on.
  EXPECT_EQ(Values(victim, nullptr, "SELECT COUNT(*) FROM " + table), (std::vector<std::vector<std::string>>{{"2"}}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, Conformance, ::testing::ValuesIn(kDriverConfigs),
                         [](const ::testing::TestParamInfo<DriverConfig>& info) { return info.param.label; });

}  // namespace
}  // namespace quorvel::db
