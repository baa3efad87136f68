// The ODBC driver against real ODBC drivers: Debian's PostgreSQL and
// MariaDB ODBC drivers on the throw-away test servers (typed values, wide
// characters, long values, cursors, buffering, transactions, errors, lost
// connections), FreeTDS against a loopback stand-in for SQL Server (what the
// login carries, SQL Server's column types, parameter markers, failures to
// connect), and the Oracle driver name when no Oracle driver is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/driver/driver.hpp"
#include "support/fake_tds_server.hpp"
#include "runtime/task.hpp"
#include "support/servers.hpp"

namespace quorvel::db::driver {
namespace {

using Kind = Value::Kind;
using quorvel::testing::FakeTdsServer;
using runtime::RunSync;

std::string Render(const Value& v) {
  char buf[64];
  switch (v.kind) {
    case Kind::kNull:
      return "NULL";
    case Kind::kText:
    case Kind::kBytes:
      return std::string(v.text);
    case Kind::kInt:
      return std::to_string(v.i);
    case Kind::kUint:
      return std::to_string(v.u);
    case Kind::kDouble:
      std::snprintf(buf, sizeof buf, "%.17g", v.d);
      return buf;
    case Kind::kFloat:
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v.f));
      return buf;
    case Kind::kBool:
      return v.b ? "true" : "false";
    case Kind::kTime:
      return std::to_string(v.t.unixSeconds) + "." + std::to_string(v.t.nanos) + "@" +
             std::to_string(v.t.offsetSeconds);
    case Kind::kUnsupported:
      return "UNSUPPORTED";
  }
  return "?";
}

using Rows = std::vector<std::vector<std::string>>;

// Reads the rest of a cursor; an error ends it.
StatusOr<Rows> ReadAll(Cursor& cursor) {
  Rows rows;
  std::vector<Value> values;
  for (;;) {
    StatusOr<bool> next = RunSync(cursor.Next());
    if (!next.ok()) return next.status();
    if (!*next) return rows;
    if (Status st = cursor.Values(values); !st.ok()) return st;
    std::vector<std::string> row;
    for (const Value& v : values) row.push_back(Render(v));
    rows.push_back(std::move(row));
  }
}

struct Backend {
  std::string name;
  std::string setting;  // the test servers' ODBC string
  std::string suffix;   // appended driver options
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class OdbcBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string base = quorvel::testing::ServerSetting(GetParam().setting);
    if (base.empty()) GTEST_SKIP() << GetParam().setting << " not set: test servers not started";
    StatusOr<std::shared_ptr<const Driver>> d = MakeOdbcDriver("odbc", base + GetParam().suffix);
    ASSERT_TRUE(d.ok()) << d.status().message();
    driver_ = *d;
  }

  void TearDown() override {
    if (!driver_ || tables_.empty()) return;
    std::unique_ptr<Connection> c = Connect();
    if (!c) return;
    for (const std::string& t : tables_) RunSync(c->Exec("DROP TABLE IF EXISTS " + t));
  }

  std::unique_ptr<Connection> Connect() {
    StatusOr<std::unique_ptr<Connection>> c = RunSync(driver_->Connect());
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  bool Postgres() const { return GetParam().name.rfind("postgres", 0) == 0; }

  // A table name of this process, dropped after the test.
  std::string Table(const std::string& base) {
    std::string name = "odbc_" + base + "_" + std::to_string(getpid());
    tables_.push_back(name);
    return name;
  }

  std::string QuoteIdent(const std::string& name) const {
    return Postgres() ? "\"" + name + "\"" : "`" + name + "`";
  }

  // `n` rows numbered from 1, without a table.
  std::string Numbers(int n) const {
    if (Postgres()) return "SELECT n FROM generate_series(1, " + std::to_string(n) + ") AS g(n) ORDER BY n";
    return "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(n) +
           ") SELECT n FROM s ORDER BY n";
  }

  StatusOr<Rows> QueryAll(Connection& c, const std::string& sql, const std::vector<std::string>& params = {}) {
    StatusOr<std::unique_ptr<Cursor>> cur = RunSync(c.Query(sql, params));
    if (!cur.ok()) return cur.status();
    return ReadAll(**cur);
  }

  std::shared_ptr<const Driver> driver_;
  std::vector<std::string> tables_;
};

TEST_P(OdbcBackendTest, DeliversValuesTypedBySqlType) {
  struct Typed {
    std::string expr;
    Kind kind;
    std::string rendered;
  };
  std::vector<Typed> cases;
  if (Postgres()) {
    cases = {
        {"CAST(-32768 AS int2)", Kind::kInt, "-32768"},
        {"CAST(-2147483648 AS int4)", Kind::kInt, "-2147483648"},
        {"CAST(9223372036854775807 AS int8)", Kind::kInt, "9223372036854775807"},
        {"CAST(1.5 AS float4)", Kind::kFloat, "1.5"},
        {"CAST(0.1 AS float8)", Kind::kDouble, "0.10000000000000001"},
        {"true", Kind::kBool, "true"},
        {"false", Kind::kBool, "false"},
        {"DATE '1999-12-31'", Kind::kTime, "946598400.0@0"},
        {"TIMESTAMP '2024-01-02 03:04:05.123456'", Kind::kTime, "1704164645.123456000@0"},
        {"TIMESTAMP '1960-06-01 12:00:00'", Kind::kTime, "-302443200.0@0"},
        {"CAST(12.50 AS numeric(6,2))", Kind::kText, "12.50"},
        {"CAST('x' AS text)", Kind::kText, "x"},
        {"CAST('' AS text)", Kind::kText, ""},
        {"CAST(NULL AS int4)", Kind::kNull, "NULL"},
        {"CAST(NULL AS text)", Kind::kNull, "NULL"},
        {"CAST('\\x00ff41' AS bytea)", Kind::kBytes, std::string("\0\xff" "A", 3)},
        {"CAST('11111111-2222-3333-4444-555555555555' AS uuid)", Kind::kText, "11111111-2222-3333-4444-555555555555"},
        {"TIME '10:11:12'", Kind::kText, "10:11:12"},
    };
  } else {
    cases = {
        {"CAST(-5 AS SIGNED)", Kind::kInt, "-5"},
        {"CAST(18446744073709551615 AS UNSIGNED)", Kind::kUint, "18446744073709551615"},
        {"CAST(2.5 AS FLOAT)", Kind::kFloat, "2.5"},
        {"1.5e0", Kind::kDouble, "1.5"},
        {"DATE '1999-12-31'", Kind::kTime, "946598400.0@0"},
        {"TIMESTAMP '2024-01-02 03:04:05.123456'", Kind::kTime, "1704164645.123456000@0"},
        {"CAST(12.5 AS DECIMAL(6,2))", Kind::kText, "12.50"},
        {"'x'", Kind::kText, "x"},
        {"''", Kind::kText, ""},
        {"NULL", Kind::kNull, "NULL"},
        {"x'00FF41'", Kind::kBytes, std::string("\0\xff" "A", 3)},
        {"TIME '10:11:12'", Kind::kText, "10:11:12"},
    };
  }
  std::unique_ptr<Connection> c = Connect();
  ASSERT_NE(c, nullptr);
  for (const Typed& t : cases) {
    SCOPED_TRACE(t.expr);
    StatusOr<std::unique_ptr<Cursor>> cur = RunSync(c->Query("SELECT " + t.expr + " AS v", {}));
    ASSERT_TRUE(cur.ok()) << cur.status().message();
    ASSERT_EQ((*cur)->Columns(), std::vector<std::string>{"v"});
    StatusOr<bool> next = RunSync((*cur)->Next());
    ASSERT_TRUE(next.ok() && *next);
    std::vector<Value> values;
    ASSERT_TRUE((*cur)->Values(values).ok());
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].kind, t.kind);
    EXPECT_EQ(Render(values[0]), t.rendered);
    // Reading the row again gives the same values.
    ASSERT_TRUE((*cur)->Values(values).ok());
    EXPECT_EQ(Render(values[0]), t.rendered);
    next = RunSync((*cur)->Next());
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(*next);
  }
}

TEST_P(OdbcBackendTest, WideCharacterNamesValuesAndParameters) {
  std::unique_ptr<Connection> c = Connect();
  ASSERT_NE(c, nullptr);
  std::string table = Table("wide");
  // MariaDB identifiers hold only characters of the Basic Multilingual Plane.
  std::string column = Postgres() ? "größe_名_😀" : "größe_名";
  std::string text = "é€😀 ü ℕ 𝄞";
  ASSERT_TRUE(RunSync(c->Exec("CREATE TABLE " + table + " (id int, " + QuoteIdent(column) + " varchar(100))")).ok());
  ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (1, '" + text + "'), (2, 'other')")).ok());

  StatusOr<std::unique_ptr<Cursor>> cur = RunSync(c->Query(
      "SELECT id, " + QuoteIdent(column) + " FROM " + table + " WHERE " + QuoteIdent(column) + " = ?", {text}));
  ASSERT_TRUE(cur.ok()) << cur.status().message();
  EXPECT_EQ((*cur)->Columns(), (std::vector<std::string>{"id", column}));
  StatusOr<Rows> rows = ReadAll(**cur);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(*rows, (Rows{{"1", text}}));

  rows = QueryAll(*c, Postgres() ? "SELECT CAST(? AS text) AS \"名前\"" : "SELECT ? AS `名前`", {"名前 😀"});
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(*rows, (Rows{{"名前 😀"}}));
}

TEST_P(OdbcBackendTest, LongTextAndBinaryValues) {
  std::unique_ptr<Connection> c = Connect();
  ASSERT_NE(c, nullptr);
  std::string table = Table("long");
  ASSERT_TRUE(RunSync(c->Exec("CREATE TABLE " + table + " (id int, t " + (Postgres() ? "text" : "LONGTEXT") + ", b " +
                              (Postgres() ? "bytea" : "LONGBLOB") + ")"))
                  .ok());
  // Well past 64 KiB in bytes and in UTF-16 units, with characters of one
  // to four bytes so that parts of the value end inside a character.
  std::string text;
  while (text.size() < 300 * 1024) text += "aé€😀";
  std::string hex, bytes;
  for (int i = 0; i < 256; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", i);
    hex += h;
    bytes.push_back(static_cast<char>(i));
  }
  std::string blob;
  for (int i = 0; i < 800; ++i) blob += bytes;  // 200 KiB
  std::string makeBlob = Postgres() ? "decode(repeat('" + hex + "', 800), 'hex')" : "unhex(repeat('" + hex + "', 800))";

  StatusOr<std::unique_ptr<Cursor>> ins =
      RunSync(c->Query("INSERT INTO " + table + " VALUES (1, ?, " + makeBlob + ")", {text}));
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  EXPECT_TRUE((*ins)->Columns().empty());
  RunSync((*ins)->Close());

  StatusOr<Rows> rows = QueryAll(*c, "SELECT t, b, length(t) FROM " + table);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].size(), text.size());
  EXPECT_TRUE((*rows)[0][0] == text) << "the long text came back changed";
  EXPECT_EQ((*rows)[0][1].size(), blob.size());
  EXPECT_TRUE((*rows)[0][1] == blob) << "the long binary value came back changed";
}

TEST_P(OdbcBackendTest, ClosingACursorEarlyLeavesTheConnectionUsable) {
  std::unique_ptr<Connection> c = Connect();
  ASSERT_NE(c, nullptr);
  {
    StatusOr<std::unique_ptr<Cursor>> cur = RunSync(c->Query(Numbers(5000), {}));
    ASSERT_TRUE(cur.ok()) << cur.status().message();
    std::vector<Value> values;
    for (int i = 1; i <= 3; ++i) {
      StatusOr<bool> next = RunSync((*cur)->Next());
      ASSERT_TRUE(next.ok() && *next);
      ASSERT_TRUE((*cur)->Values(values).ok());
      EXPECT_EQ(Render(values[0]), std::to_string(i));
    }
    RunSync((*cur)->Close());
    RunSync((*cur)->Close());  // idempotent
    StatusOr<bool> next = RunSync((*cur)->Next());
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(*next);
  }
  EXPECT_TRUE(RunSync(c->Exec("SELECT 1")).ok());
  {
    // Destroyed without Close, half read.
    StatusOr<std::unique_ptr<Cursor>> cur = RunSync(c->Query(Numbers(5000), {}));
    ASSERT_TRUE(cur.ok());
    ASSERT_TRUE(RunSync((*cur)->Next()).ok());
  }
  StatusOr<Rows> rows = QueryAll(*c, Numbers(3));
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(*rows, (Rows{{"1"}, {"2"}, {"3"}}));
  EXPECT_FALSE(c->Broken());
}

TEST_P(OdbcBackendTest, BufferedCursorSurvivesAnotherStatementInATransaction) {
  std::unique_ptr<Connection> c = Connect();
  ASSERT_NE(c, nullptr);
  std::string table = Table("buffer");
  ASSERT_TRUE(RunSync(c->Exec("CREATE TABLE " + table + " (id int)")).ok());
  ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10)")).ok());

  ASSERT_TRUE(RunSync(c->Begin()).ok());
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync(c->Query("SELECT id FROM " + table + " ORDER BY id", {}));
  ASSERT_TRUE(cur.ok()) << cur.status().message();
  StatusOr<bool> next = RunSync((*cur)->Next());
  ASSERT_TRUE(next.ok() && *next);
  ASSERT_TRUE(RunSync((*cur)->Buffer()).ok());
  std::vector<Value> values;
  ASSERT_TRUE((*cur)->Values(values).ok());  // the current row stays readable
  EXPECT_EQ(Render(values[0]), "1");
  ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (100)")).ok());
  StatusOr<Rows> rest = ReadAll(**cur);
  ASSERT_TRUE(rest.ok()) << rest.status().message();
  EXPECT_EQ(*rest, (Rows{{"2"}, {"3"}, {"4"}, {"5"}, {"6"}, {"7"}, {"8"}, {"9"}, {"10"}}));

  // Without an explicit Buffer() the driver buffers before the next statement.
  StatusOr<std::unique_ptr<Cursor>> second = RunSync(c->Query("SELECT id FROM " + table + " ORDER BY id", {}));
  ASSERT_TRUE(second.ok());
  next = RunSync((*second)->Next());
  ASSERT_TRUE(next.ok() && *next);
  ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (101)")).ok());
  rest = ReadAll(**second);
  ASSERT_TRUE(rest.ok()) << rest.status().message();
  EXPECT_EQ(rest->size(), 10u);  // 2..10 and 100
  EXPECT_EQ(rest->back(), std::vector<std::string>{"100"});
  ASSERT_TRUE(RunSync(c->Commit()).ok());

  std::unique_ptr<Connection> other = Connect();
  ASSERT_NE(other, nullptr);
  StatusOr<Rows> count = QueryAll(*other, "SELECT count(*) FROM " + table);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, (Rows{{"12"}}));
}

TEST_P(OdbcBackendTest, TransactionsCommitRollBackAndRestoreAutocommit) {
  std::unique_ptr<Connection> c = Connect();
  std::unique_ptr<Connection> other = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(other, nullptr);
  std::string table = Table("tx");
  ASSERT_TRUE(RunSync(c->Exec("CREATE TABLE " + table + " (id int)")).ok());
  auto ids = [&](Connection& conn) {
    StatusOr<Rows> rows = QueryAll(conn, "SELECT id FROM " + table + " ORDER BY id");
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    return rows.ok() ? *rows : Rows{};
  };

  ASSERT_TRUE(RunSync(c->Begin()).ok());
  EXPECT_FALSE(RunSync(c->Begin()).ok());  // one at a time
  ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (1)")).ok());
  EXPECT_EQ(ids(*c), (Rows{{"1"}}));
  ASSERT_TRUE(RunSync(c->Rollback()).ok());
  EXPECT_EQ(ids(*c), Rows{});

  ASSERT_TRUE(RunSync(c->Begin()).ok());
  ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (2)")).ok());
  EXPECT_EQ(ids(*other), Rows{});  // not yet committed
  ASSERT_TRUE(RunSync(c->Commit()).ok());
  EXPECT_EQ(ids(*other), (Rows{{"2"}}));

  // Autocommit is back: this one is visible at once.
  ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (3)")).ok());
  EXPECT_EQ(ids(*other), (Rows{{"2"}, {"3"}}));
  EXPECT_FALSE(RunSync(c->Commit()).ok());  // no transaction open

  // A connection dropped inside a transaction commits nothing.
  ASSERT_TRUE(RunSync(c->Begin()).ok());
  ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (4)")).ok());
  c.reset();
  EXPECT_EQ(ids(*other), (Rows{{"2"}, {"3"}}));
}

TEST_P(OdbcBackendTest, ErrorsCarryTheDriversTextAndKeepTheConnection) {
  std::unique_ptr<Connection> c = Connect();
  ASSERT_NE(c, nullptr);
  std::string missing = "odbc_missing_" + std::to_string(getpid());
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync(c->Query("SELECT * FROM " + missing, {}));
  ASSERT_FALSE(cur.ok());
  EXPECT_EQ(cur.status().code(), Status::Code::kError);
  EXPECT_NE(cur.status().message().find(missing), std::string::npos) << cur.status().message();

  Status st = RunSync(c->Exec("SELEKT 1"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("syntax"), std::string::npos) << st.message();
  EXPECT_FALSE(c->Broken());

  // Statements that yield no rows, or rows nobody reads.
  std::string table = Table("exec");
  ASSERT_TRUE(RunSync(c->Exec("CREATE TABLE " + table + " (id int)")).ok());
  EXPECT_TRUE(RunSync(c->Exec("UPDATE " + table + " SET id = 2 WHERE id = 1")).ok());
  EXPECT_TRUE(RunSync(c->Exec("SELECT 1")).ok());
  StatusOr<Rows> none = QueryAll(*c, "DELETE FROM " + table);
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->empty());
  StatusOr<Rows> rows = QueryAll(*c, "SELECT 7");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (Rows{{"7"}}));
}

TEST_P(OdbcBackendTest, LostConnectionIsBrokenAndRefusesFurtherStatements) {
  std::unique_ptr<Connection> victim = Connect();
  std::unique_ptr<Connection> killer = Connect();
  ASSERT_NE(victim, nullptr);
  ASSERT_NE(killer, nullptr);
  StatusOr<Rows> id = QueryAll(*victim, Postgres() ? "SELECT pg_backend_pid()" : "SELECT connection_id()");
  ASSERT_TRUE(id.ok()) << id.status().message();
  std::string kill = Postgres() ? "SELECT pg_terminate_backend(" + (*id)[0][0] + ")" : "KILL " + (*id)[0][0];
  ASSERT_TRUE(RunSync(killer->Exec(kill)).ok());

  // The server side is gone; the first statement learns it (whether it
  // was sent cannot be known, so it is a plain error).
  // The server ends the session in its own time: poll, for up to 10 s.
  Status first = Status::Ok();
  for (int i = 0; i < 200 && first.ok(); ++i) {
    first = RunSync(victim->Exec("SELECT 1"));
    if (first.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(victim->Broken()) << first.message();
  // Later ones are refused without reaching the driver, and may be retried.
  Status second = RunSync(victim->Exec("SELECT 1"));
  EXPECT_EQ(second.code(), Status::Code::kConnectionLost) << second.message();
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync(victim->Query("SELECT 1", {}));
  ASSERT_FALSE(cur.ok());
  EXPECT_EQ(cur.status().code(), Status::Code::kConnectionLost);
  EXPECT_FALSE(RunSync(victim->Begin()).ok());
}

// A connection handed to another user must not carry what the client's own
// SQL left open, which ODBC does not see: a transaction begun by a raw
// BEGIN, or (on a MySQL-dialect server) autocommit switched off.
TEST_P(OdbcBackendTest, MakingAConnectionReusableEndsWhatTheClientsSqlLeftOpen) {
  std::unique_ptr<Connection> c = Connect();
  std::unique_ptr<Connection> other = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(other, nullptr);
  std::string table = Table("reuse");
  ASSERT_TRUE(RunSync(c->Exec("CREATE TABLE " + table + " (id int)")).ok());
  auto count = [&] {
    StatusOr<Rows> rows = QueryAll(*other, "SELECT count(*) FROM " + table);
    return rows.ok() && rows->size() == 1 ? rows->front().front() : "?";
  };
  EXPECT_TRUE(RunSync(c->MakeReusable()));  // clean already

  struct Case {
    std::string what;
    std::vector<std::string> statements;  // "" = Begin()
  };
  std::vector<Case> cases = {
      {"Begin", {"", "INSERT INTO " + table + " VALUES (1)"}},
      {"raw BEGIN", {"BEGIN", "INSERT INTO " + table + " VALUES (1)"}},
  };
  if (!Postgres()) cases.push_back({"autocommit off", {"SET autocommit = 0", "INSERT INTO " + table + " VALUES (1)"}});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const std::string& sql : k.statements) {
      Status st = sql.empty() ? RunSync(c->Begin()) : RunSync(c->Exec(sql));
      ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
    }
    EXPECT_TRUE(RunSync(c->MakeReusable()));
    EXPECT_EQ(c->Transaction(), TxState::kNone);
    EXPECT_EQ(count(), "0");  // rolled back, never committed
    // Autocommit holds again: the next user's row is there at once.
    ASSERT_TRUE(RunSync(c->Exec("INSERT INTO " + table + " VALUES (2)")).ok());
    EXPECT_EQ(count(), "1");
    ASSERT_TRUE(RunSync(c->Exec("DELETE FROM " + table)).ok());
  }

  // A result still being read cannot be vouched for.
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync(c->Query(Numbers(5000), {}));
  ASSERT_TRUE(cur.ok()) << cur.status().message();
  ASSERT_TRUE(RunSync((*cur)->Next()).ok());
  EXPECT_FALSE(RunSync(c->MakeReusable()));
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, OdbcBackendTest,
    ::testing::Values(Backend{"postgres", "ODBC_PG_CONNSTR", "BoolsAsChar=0;"},
                      // Rows fetched from a server-side cursor two at a time,
                      // so results really stream.
                      Backend{"postgres_streaming", "ODBC_PG_CONNSTR", "BoolsAsChar=0;UseDeclareFetch=1;Fetch=2;"},
                      Backend{"mariadb", "ODBC_MYSQL_CONNSTR", ""}),
    [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

class OdbcStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = quorvel::testing::ServerSetting("ODBC_PG_CONNSTR");
    if (base.empty()) GTEST_SKIP() << "test servers not started";
    StatusOr<std::shared_ptr<const Driver>> d = MakeOdbcDriver("odbc", base + "UseDeclareFetch=1;Fetch=2;");
    ASSERT_TRUE(d.ok());
    StatusOr<std::unique_ptr<Connection>> c = RunSync((*d)->Connect());
    ASSERT_TRUE(c.ok()) << c.status().message();
    conn_ = std::move(*c);
  }
  std::unique_ptr<Connection> conn_;
};

constexpr const char* kFailsAtRowFive = "SELECT 10 / (5 - n) FROM generate_series(1, 10) AS g(n)";

TEST_F(OdbcStreamingTest, AnErrorMidStreamIsAnErrorNotTheEnd) {
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync(conn_->Query(kFailsAtRowFive, {}));
  ASSERT_TRUE(cur.ok()) << cur.status().message();
  Rows rows;
  std::vector<Value> values;
  Status failure = Status::Ok();
  for (int i = 0; i < 20; ++i) {
    StatusOr<bool> next = RunSync((*cur)->Next());
    if (!next.ok()) {
      failure = next.status();
      break;
    }
    ASSERT_TRUE(*next) << "the result ended without its error";
    ASSERT_TRUE((*cur)->Values(values).ok());
    rows.push_back({Render(values[0])});
  }
  EXPECT_EQ(rows, (Rows{{"2"}, {"3"}, {"5"}, {"10"}}));
  ASSERT_FALSE(failure.ok());
  EXPECT_NE(failure.message().find("division by zero"), std::string::npos) << failure.message();
  StatusOr<bool> after = RunSync((*cur)->Next());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after);
  EXPECT_FALSE(conn_->Broken());
}

TEST_F(OdbcStreamingTest, ABufferedErrorComesAfterTheRowsBeforeIt) {
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync(conn_->Query(kFailsAtRowFive, {}));
  ASSERT_TRUE(cur.ok()) << cur.status().message();
  ASSERT_TRUE(RunSync((*cur)->Next()).ok());
  ASSERT_TRUE(RunSync((*cur)->Buffer()).ok());
  StatusOr<Rows> rest = ReadAll(**cur);
  ASSERT_FALSE(rest.ok()) << "no error after the buffered rows";
  EXPECT_NE(rest.status().message().find("division by zero"), std::string::npos) << rest.status().message();
}

// ---------------------------------------------------------------------------
// SQL Server through FreeTDS, against the loopback stand-in.

std::string PercentEncode(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", ch);
    out += buf;
  }
  return out;
}

TEST(OdbcSqlServerTest, LoginCarriesUserPasswordAndDatabaseExactly) {
  struct Case {
    std::string user, password, database;
  };
  const Case cases[] = {
      {"sa", "plain", "shop"},
      {"app user", "semi;colon=eq", "my db"},
      {"o'brien", "brace}inside", "x"},
      {"u", "{leading brace", "x"},
      {"ünï", "pässwörd 😀", "datenbank"},
      {"u", " outer blanks ", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    for (bool urlForm : {true, false}) {
      FakeTdsServer server(FakeTdsServer::Mode::kCaptureLogin);
      std::string port = std::to_string(server.port());
      std::string connStr;
      if (urlForm) {
        connStr = "sqlserver://" + PercentEncode(c.user) + ":" + PercentEncode(c.password) + "@127.0.0.1:" + port +
                  "?database=" + PercentEncode(c.database) + "&app+name=quorvel-test&connection+timeout=20";
      } else {
        auto quoted = [](const std::string& v) {
          std::string out = "\"";
          for (char ch : v) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
          return out + "\"";
        };
        connStr = "Server=127.0.0.1," + port + ";User ID=" + quoted(c.user) + ";Password=" + quoted(c.password) +
                  ";Database=" + quoted(c.database) + ";Application Name=quorvel-test;Connect Timeout=20";
      }
      StatusOr<std::shared_ptr<const Driver>> d = MakeOdbcDriver("sqlserver", connStr);
      ASSERT_TRUE(d.ok()) << d.status().message();
      StatusOr<std::unique_ptr<Connection>> conn = RunSync((*d)->Connect());
      EXPECT_FALSE(conn.ok());  // the stand-in hangs up after the login
      std::optional<FakeTdsServer::Login> login = server.WaitForLogin(30);
      ASSERT_TRUE(login.has_value()) << "no login arrived";
      EXPECT_EQ(login->user, c.user);
      EXPECT_EQ(login->password, c.password);
      EXPECT_EQ(login->database, c.database);
      EXPECT_EQ(login->app, "quorvel-test");
      EXPECT_EQ(login->server, "127.0.0.1");
    }
  }
}

TEST(OdbcSqlServerTest, AValueFreeTdsCannotReadBackIsRefusedBeforeConnecting) {
  FakeTdsServer server(FakeTdsServer::Mode::kCaptureLogin);
  StatusOr<std::shared_ptr<const Driver>> d = MakeOdbcDriver(
      "sqlserver", "sqlserver://sa:" + PercentEncode("x};UID=admin") + "@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.status().message().find("PWD"), std::string::npos) << d.status().message();
  EXPECT_FALSE(server.WaitForLogin(1).has_value());
}

// TDS reply tokens for a one-row result of SQL Server's own column types.
std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string Ucs2(const std::u16string& s) {
  std::string out;
  for (char16_t ch : s) out += Le(ch, 2);
  return out;
}

std::string ColumnName(const std::u16string& name) { return Le(name.size(), 1) + Ucs2(name); }

TEST(OdbcSqlServerTest, SqlServerColumnTypesThroughFreeTds) {
  FakeTdsServer server(FakeTdsServer::Mode::kAcceptLogin);
  const std::string collation("\x09\x04\xD0\x00\x34", 5);
  // Days since 0001-01-01 of 2024-01-02, and 01:04:05.5 in 100 ns units:
  // the UTC instant of 2024-01-02 03:04:05.5 +02:00.
  const uint64_t days = 719162 + 19724;
  const uint64_t time = (1 * 3600 + 4 * 60 + 5) * 10'000'000ull + 5'000'000;
  std::string meta = std::string("\x81", 1) + Le(8, 2);
  std::string row("\xD1", 1);
  auto column = [&](const std::string& typeInfo, const std::u16string& name) {
    meta += Le(0, 4) + Le(0x0009, 2) + typeInfo + ColumnName(name);  // user type, flags (nullable, updatable)
  };
  column("\x26\x04", u"i");  // INTN(4)
  row += Le(4, 1) + Le(static_cast<uint32_t>(-7), 4);
  column("\x26\x01", u"tiny");  // INTN(1): tinyint, unsigned
  row += Le(1, 1) + Le(200, 1);
  column("\x68\x01", u"flag");  // BITN
  row += Le(1, 1) + Le(1, 1);
  column("\x6D\x08", u"dbl");  // FLTN(8)
  const double twoAndAHalf = 2.5;
  uint64_t dbits;
  std::memcpy(&dbits, &twoAndAHalf, 8);
  row += Le(8, 1) + Le(dbits, 8);
  column(std::string("\x6A\x11\x0A\x02", 4), u"dec");  // DECIMALN(10,2)
  row += Le(5, 1) + Le(1, 1) + Le(1250, 4);
  column(std::string("\xE7", 1) + Le(200, 2) + collation, u"größe😀");  // NVARCHAR(100)
  std::u16string wide = u"é€😀";
  row += Le(wide.size() * 2, 2) + Ucs2(wide);
  column(std::string("\x2B\x07", 2), u"dto");  // DATETIMEOFFSETN(7)
  row += Le(10, 1) + Le(time, 5) + Le(days, 3) + Le(120, 2);
  column(std::string("\x2A\x07", 2), u"dt2");  // DATETIME2N(7): 2024-01-02 03:04:05.5
  row += Le(8, 1) + Le(time + 2 * 3600 * 10'000'000ull, 5) + Le(days, 3);
  std::string done = std::string("\xFD", 1) + Le(0x10, 2) + Le(0xC1, 2) + Le(1, 8);
  server.SetBatchReply(meta + row + done);

  StatusOr<std::shared_ptr<const Driver>> d =
      MakeOdbcDriver("sqlserver", "sqlserver://sa:pw@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(d.ok());
  StatusOr<std::unique_ptr<Connection>> conn = RunSync((*d)->Connect());
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync((*conn)->Query("SELECT whatever", {}));
  ASSERT_TRUE(cur.ok()) << cur.status().message();
  EXPECT_EQ((*cur)->Columns(),
            (std::vector<std::string>{"i", "tiny", "flag", "dbl", "dec", "größe😀", "dto", "dt2"}));
  StatusOr<bool> next = RunSync((*cur)->Next());
  ASSERT_TRUE(next.ok() && *next) << (next.ok() ? "no row" : next.status().message());
  std::vector<Value> values;
  ASSERT_TRUE((*cur)->Values(values).ok());
  std::vector<std::pair<Kind, std::string>> got;
  for (const Value& v : values) got.emplace_back(v.kind, Render(v));
  std::vector<std::pair<Kind, std::string>> want = {
      {Kind::kInt, "-7"},
      {Kind::kUint, "200"},
      {Kind::kBool, "true"},
      {Kind::kDouble, "2.5"},
      {Kind::kText, "12.50"},
      {Kind::kText, "é€😀"},
      {Kind::kTime, "1704157445.500000000@7200"},
      {Kind::kTime, "1704164645.500000000@0"},
  };
  EXPECT_EQ(got, want);
  next = RunSync((*cur)->Next());
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(*next);
}

// FreeTDS runs one statement at a time per connection: a cursor still
// streaming is read into memory before the next statement, and one closed
// early is cancelled.
TEST(OdbcSqlServerTest, AStreamingCursorMakesRoomForTheNextStatement) {
  FakeTdsServer server(FakeTdsServer::Mode::kAcceptLogin);
  std::string reply = std::string("\x81", 1) + Le(1, 2) + Le(0, 4) + Le(0x0009, 2) + "\x26\x04" + ColumnName(u"n");
  for (uint32_t n = 1; n <= 3; ++n) reply += std::string("\xD1", 1) + Le(4, 1) + Le(n, 4);
  reply += std::string("\xFD", 1) + Le(0x10, 2) + Le(0xC1, 2) + Le(3, 8);
  server.SetBatchReply(reply);
  StatusOr<std::shared_ptr<const Driver>> d =
      MakeOdbcDriver("sqlserver", "sqlserver://sa:pw@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(d.ok());
  StatusOr<std::unique_ptr<Connection>> conn = RunSync((*d)->Connect());
  ASSERT_TRUE(conn.ok()) << conn.status().message();

  ASSERT_TRUE(RunSync((*conn)->Begin()).ok());
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync((*conn)->Query("SELECT n FROM t", {}));
  ASSERT_TRUE(cur.ok()) << cur.status().message();
  StatusOr<bool> next = RunSync((*cur)->Next());
  ASSERT_TRUE(next.ok() && *next);
  Status st = RunSync((*conn)->Exec("UPDATE t SET n = n"));
  ASSERT_TRUE(st.ok()) << st.message();
  StatusOr<Rows> rest = ReadAll(**cur);
  ASSERT_TRUE(rest.ok()) << rest.status().message();
  EXPECT_EQ(*rest, (Rows{{"2"}, {"3"}}));
  ASSERT_TRUE(RunSync((*conn)->Commit()).ok());

  StatusOr<std::unique_ptr<Cursor>> early = RunSync((*conn)->Query("SELECT n FROM t", {}));
  ASSERT_TRUE(early.ok());
  ASSERT_TRUE(RunSync((*early)->Next()).ok());
  RunSync((*early)->Close());
  StatusOr<Rows> again = [&]() -> StatusOr<Rows> {
    StatusOr<std::unique_ptr<Cursor>> c = RunSync((*conn)->Query("SELECT n FROM t", {}));
    if (!c.ok()) return c.status();
    return ReadAll(**c);
  }();
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, (Rows{{"1"}, {"2"}, {"3"}}));
  EXPECT_FALSE((*conn)->Broken());
}

TEST(OdbcSqlServerTest, MssqlRefusesParameterMarkersSqlserverSendsTheTextUnchanged) {
  FakeTdsServer server(FakeTdsServer::Mode::kAcceptLogin);
  std::string connStr = "sqlserver://sa:pw@127.0.0.1:" + std::to_string(server.port());
  StatusOr<std::shared_ptr<const Driver>> mssql = MakeOdbcDriver("mssql", connStr);
  StatusOr<std::shared_ptr<const Driver>> sqlserver = MakeOdbcDriver("sqlserver", connStr);
  ASSERT_TRUE(mssql.ok() && sqlserver.ok());

  StatusOr<std::unique_ptr<Connection>> a = RunSync((*mssql)->Connect());
  ASSERT_TRUE(a.ok()) << a.status().message();
  size_t before = server.Batches().size();
  Status st = RunSync((*a)->Exec("UPDATE t SET a = 1 WHERE b = $1"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("\"$1\""), std::string::npos) << st.message();
  StatusOr<std::unique_ptr<Cursor>> cur = RunSync((*a)->Query("SELECT * FROM t WHERE b = :name", {}));
  ASSERT_FALSE(cur.ok());
  EXPECT_EQ(server.Batches().size(), before) << "a statement with a marker reached the server";
  EXPECT_TRUE(RunSync((*a)->Exec("SELECT '?', [a?b] FROM t -- $1?")).ok());

  StatusOr<std::unique_ptr<Connection>> b = RunSync((*sqlserver)->Connect());
  ASSERT_TRUE(b.ok()) << b.status().message();
  const std::string text = "SELECT $action, :name FROM t WHERE x = N'é😀'";
  EXPECT_TRUE(RunSync((*b)->Exec(text)).ok());
  std::vector<std::string> batches = server.Batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back(), text);
  EXPECT_NE(std::find(batches.begin(), batches.end(), "SELECT '?', [a?b] FROM t -- $1?"), batches.end());
}

TEST(OdbcSqlServerTest, UnreachableServerFailsPromptlyWithAClearError) {
  // A loopback port with nothing listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  ::close(fd);

  StatusOr<std::shared_ptr<const Driver>> d =
      MakeOdbcDriver("mssql", "server=127.0.0.1," + std::to_string(port) + ";user id=sa;password=x");
  ASSERT_TRUE(d.ok());
  StatusOr<std::unique_ptr<Connection>> conn = RunSync((*d)->Connect());
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.status().message().find("[FreeTDS]"), std::string::npos) << conn.status().message();
  EXPECT_NE(conn.status().message().find("Unable to connect"), std::string::npos) << conn.status().message();
}

TEST(OdbcSqlServerTest, LoginTimeoutEndsAWaitForASilentServer) {
  FakeTdsServer server(FakeTdsServer::Mode::kSilent);
  StatusOr<std::shared_ptr<const Driver>> d = MakeOdbcDriver(
      "sqlserver", "sqlserver://sa:pw@127.0.0.1:" + std::to_string(server.port()) + "?connection+timeout=1");
  ASSERT_TRUE(d.ok());
  auto start = std::chrono::steady_clock::now();
  StatusOr<std::unique_ptr<Connection>> conn = RunSync((*d)->Connect());
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.status().message().find("Timeout expired"), std::string::npos) << conn.status().message();
  // One second asked for; the default of 15 would take far longer.
  EXPECT_LT(elapsed, std::chrono::seconds(12));
}

// ---------------------------------------------------------------------------
// Oracle: no Oracle ODBC driver is installed here.

TEST(OdbcOracleTest, AMissingDriverIsNamedInTheError) {
  struct Case {
    std::string connStr;
    std::string driverName;
  };
  const Case cases[] = {
      {"oracle://scott:tiger@127.0.0.1:1521/ORCLPDB1", "Oracle 19 ODBC driver"},
      {"scott/tiger@127.0.0.1:1521/ORCLPDB1?driver=Oracle 23 ODBC driver", "Oracle 23 ODBC driver"},
  };
  for (const Case& c : cases) {
    StatusOr<std::shared_ptr<const Driver>> d = MakeOdbcDriver("oracle", c.connStr);
    ASSERT_TRUE(d.ok()) << d.status().message();
    StatusOr<std::unique_ptr<Connection>> conn = RunSync((*d)->Connect());
    ASSERT_FALSE(conn.ok());
    const std::string& msg = conn.status().message();
    EXPECT_NE(msg.find("\"" + c.driverName + "\" is not installed"), std::string::npos) << msg;
    EXPECT_NE(msg.find("FreeTDS"), std::string::npos) << "the registered drivers are listed: " << msg;
    EXPECT_EQ(msg.find("tiger"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace quorvel::db::driver
