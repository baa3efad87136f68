// The PostgreSQL driver against a real server: typed values by column type,
// single-row streaming, ending a cursor early inside and outside a
// transaction, buffering, failures in the middle of a result, COMMIT of an
// aborted transaction, connection strings, connections the server ends,
// the transaction state and reuse of a connection, and statements that wait
// without holding a thread.
#include "db/driver/driver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/local_system.hpp"
#include "runtime/io.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_pool.hpp"
#include "support/servers.hpp"

namespace quorvel::db::driver {
namespace {

using Kind = Value::Kind;
using runtime::RunSync;
using runtime::Task;

// A value in a comparable form: "<kind>:<value>". Floats are written with the
// fewest digits that read back as the same float or double, so "float:0.1"
// means exactly 0.1f.
std::string Render(const Value& v) {
  char buf[64];
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kText:
      return "text:" + std::string(v.text);
    case Kind::kBytes: {
      std::string out = "bytes:";
      for (unsigned char c : v.text) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
      }
      return out;
    }
    case Kind::kInt:
      return "int:" + std::to_string(v.i);
    case Kind::kUint:
      return "uint:" + std::to_string(v.u);
    case Kind::kDouble:
      return "double:" + std::string(buf, std::to_chars(buf, buf + sizeof buf, v.d).ptr);
    case Kind::kFloat:
      return "float:" + std::string(buf, std::to_chars(buf, buf + sizeof buf, v.f).ptr);
    case Kind::kBool:
      return v.b ? "bool:true" : "bool:false";
    case Kind::kTime:
      std::snprintf(buf, sizeof buf, "time:%lld.%09d@%d", static_cast<long long>(v.t.unixSeconds), v.t.nanos,
                    v.t.offsetSeconds);
      return buf;
    case Kind::kUnsupported:
      return "unsupported";
  }
  return "?";
}

std::string Table(const char* stem) { return std::string(stem) + "_" + std::to_string(getpid()); }

using quorvel::testing::ResidentBytes;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connStr_ = quorvel::testing::ServerSetting("PG_CONNSTR");
    if (connStr_.empty()) GTEST_SKIP() << "PostgreSQL test server not started";
    auto driver = MakePostgresDriver(connStr_);
    ASSERT_TRUE(driver.ok()) << driver.status().message();
    driver_ = *driver;
  }

  std::unique_ptr<Connection> Connect(const std::shared_ptr<const Driver>& driver = nullptr) {
    auto conn = RunSync((driver ? driver : driver_)->Connect());
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  // Every row of a query, rendered; an error ends the list with "error:...".
  static std::vector<std::vector<std::string>> Rows(Connection& conn, const std::string& sql,
                                                    const std::vector<std::string>& params = {}) {
    std::vector<std::vector<std::string>> rows;
    auto cursor = RunSync(conn.Query(sql, params));
    if (!cursor.ok()) return {{"error:" + cursor.status().message()}};
    return Drain(**cursor);
  }

  static std::vector<std::vector<std::string>> Drain(Cursor& cursor) {
    std::vector<std::vector<std::string>> rows;
    std::vector<Value> values;
    for (;;) {
      auto next = RunSync(cursor.Next());
      if (!next.ok()) {
        rows.push_back({"error:" + next.status().message()});
        break;
      }
      if (!*next) break;
      EXPECT_TRUE(cursor.Values(values).ok());
      std::vector<std::string> row;
      for (const Value& v : values) row.push_back(Render(v));
      rows.push_back(row);
    }
    return rows;
  }

  // The single value of a one-row, one-column query.
  static std::string One(Connection& conn, const std::string& sql) {
    auto rows = Rows(conn, sql);
    if (rows.size() != 1 || rows[0].size() != 1) return "unexpected shape";
    return rows[0][0];
  }

  static void ExpectOk(const Status& st) { EXPECT_TRUE(st.ok()) << st.message(); }

  std::string connStr_;
  std::shared_ptr<const Driver> driver_;
};

TEST_F(PostgresTest, ValuesAreTypedByColumnType) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ExpectOk(RunSync(conn->Exec("SET TimeZone = 'Asia/Kolkata'")));
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"42::int2", "int:42"},
      {"(-2147483648)::int4", "int:-2147483648"},
      {"9223372036854775807::int8", "int:9223372036854775807"},
      {"4294967295::oid", "int:4294967295"},
      {"1000000::float8", "double:1e+06"},
      {"0.1::float8", "double:0.1"},
      {"'NaN'::float8", "double:nan"},
      {"'Infinity'::float8", "double:inf"},
      {"'-Infinity'::float8", "double:-inf"},
      {"0.1::float4", "float:0.1"},
      {"3.4028235e38::float4", "float:3.4028235e+38"},
      {"'-Infinity'::float4", "float:-inf"},
      {"true", "bool:true"},
      {"false", "bool:false"},
      {"'\\x00ff41'::bytea", "bytes:00ff41"},
      {"''::bytea", "bytes:"},
      {"'2024-01-02'::date", "time:1704153600.000000000@0"},
      {"'2024-01-02 03:04:05.123456'::timestamp", "time:1704164645.123456000@0"},
      {"'2024-01-02 03:04:05.5+00'::timestamptz", "time:1704164645.500000000@19800"},
      {"'1969-12-31 23:59:59.25'::timestamp", "time:-1.250000000@0"},
      {"'10000-01-01'::date", "time:253402300800.000000000@0"},
      {"'infinity'::date", "text:infinity"},
      {"'-infinity'::timestamptz", "text:-infinity"},
      {"'0044-03-15 BC'::date", "text:0044-03-15 BC"},
      {"1.50::numeric", "text:1.50"},
      {"'h\xc3\xa9llo'::text", "text:h\xc3\xa9llo"},
      {"''::varchar", "text:"},
      {"'{\"a\": 1}'::json", "text:{\"a\": 1}"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "text:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"'1 day 02:00'::interval", "text:1 day 02:00:00"},
      {"ARRAY[1, 2]", "text:{1,2}"},
      {"'12:34:56'::time", "text:12:34:56"},
      {"NULL::int4", "null"},
      {"NULL::bytea", "null"},
  };
  // One query for all of them, so the columns are read side by side.
  std::string sql = "SELECT ";
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (!want.empty()) sql += ", ";
    sql += c.expr;
    want.push_back(c.want);
  }
  auto rows = Rows(*conn, sql);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[0][i], want[i]) << cases[i].expr;

  // bytea's older escape output decodes to the same bytes.
  ExpectOk(RunSync(conn->Exec("SET bytea_output = 'escape'")));
  EXPECT_EQ(One(*conn, "SELECT '\\x00ff5c41270a7f'::bytea"), "bytes:00ff5c41270a7f");
}

TEST_F(PostgresTest, TimestamptzCarriesTheSessionOffset) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  struct Case {
    const char* zone;
    const char* instant;  // in UTC
    const char* want;
  } cases[] = {
      {"UTC", "2024-01-02 00:00:00+00", "time:1704153600.000000000@0"},
      {"Asia/Kolkata", "2024-01-02 00:00:00.000001+00", "time:1704153600.000001000@19800"},
      {"Europe/Paris", "2024-01-02 00:00:00+00", "time:1704153600.000000000@3600"},
      {"America/St_Johns", "2024-01-02 00:00:00+00", "time:1704153600.000000000@-12600"},
      // Local mean time before standard zones: an offset with seconds.
      {"America/New_York", "1850-01-01 00:00:00+00", "time:-3786825600.000000000@-17762"},
  };
  for (const Case& c : cases) {
    ExpectOk(RunSync(conn->Exec(std::string("SET TimeZone = '") + c.zone + "'")));
    EXPECT_EQ(One(*conn, std::string("SELECT '") + c.instant + "'::timestamptz"), c.want) << c.zone;
  }
}

TEST_F(PostgresTest, DatesFollowTheSessionDateStyle) {
  // Whatever the connection string asks for, the driver reads ISO dates...
  auto german = MakePostgresDriver(connStr_ + " options='-c DateStyle=German'");
  ASSERT_TRUE(german.ok());
  auto conn = Connect(*german);
  ASSERT_TRUE(conn);
  EXPECT_EQ(One(*conn, "SELECT '2024-01-02'::date"), "time:1704153600.000000000@0");
  // ...and a client that changes the style later gets the server's text
  // rather than a misread date.
  ExpectOk(RunSync(conn->Exec("SET DateStyle = 'SQL, DMY'")));
  EXPECT_EQ(One(*conn, "SELECT '2024-01-02'::date"), "text:02/01/2024");
}

TEST_F(PostgresTest, TextIsAlwaysUtf8) {
  auto latin = MakePostgresDriver(connStr_ + " client_encoding=LATIN1");
  ASSERT_TRUE(latin.ok());
  auto conn = Connect(*latin);
  ASSERT_TRUE(conn);
  EXPECT_EQ(One(*conn, "SHOW client_encoding"), "text:UTF8");
  EXPECT_EQ(One(*conn, "SELECT 'gr\xc3\xbc\xc3\x9f'"), "text:gr\xc3\xbc\xc3\x9f");
}

TEST_F(PostgresTest, BindParametersAreText) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(driver_->Placeholder(2), "$2");
  auto rows = Rows(*conn, "SELECT $1::int + 1, $2::text, $2 = 'x''; DROP'", {"41", "x'; DROP"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"int:42", "text:x'; DROP", "bool:true"}));
  // A NUL would silently cut the text short in libpq: refused instead.
  auto nul = RunSync(conn->Query("SELECT $1::text", {std::string("a\0b", 3)}));
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.status().message().find("NUL"), std::string::npos);
  Status st = RunSync(conn->Exec(std::string("SELECT 1") + '\0' + "; DROP TABLE x"));
  EXPECT_FALSE(st.ok());
}

TEST_F(PostgresTest, ServerErrorsKeepTheServersText) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string head = "ERROR:  relation \"no_such_table_q\" does not exist";
  Status st = RunSync(conn->Exec("SELECT * FROM no_such_table_q"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), Status::Code::kError);
  EXPECT_EQ(st.message().substr(0, head.size()), head);
  EXPECT_NE(st.message().back(), '\n');
  auto cursor = RunSync(conn->Query("SELECT * FROM no_such_table_q", {}));
  ASSERT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.status().message().substr(0, head.size()), head);
  EXPECT_FALSE(conn->Broken());
  EXPECT_EQ(One(*conn, "SELECT 1"), "int:1");
}

TEST_F(PostgresTest, SeveralStatementsInOneText) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string t = Table("pg_multi");
  ExpectOk(RunSync(conn->Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int); INSERT INTO " + t +
                              " VALUES (1); INSERT INTO " + t + " VALUES (2)")));
  EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), "int:2");

  // The text runs as one implicit transaction: a failure undoes it all and
  // its error is reported.
  Status st = RunSync(conn->Exec("INSERT INTO " + t + " VALUES (3); SELECT 1/0; INSERT INTO " + t + " VALUES (4)"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("division by zero"), std::string::npos);
  EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), "int:2");

  // A cursor reads the first statement that yields rows; statements before
  // it run, and those after it run when the cursor reaches its end.
  auto cursor = RunSync(conn->Query("SET LOCAL work_mem = '8MB'; SELECT v AS first FROM " + t +
                                        " ORDER BY v; INSERT INTO " + t + " VALUES (5) RETURNING v AS second",
                                    {}));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  EXPECT_EQ((*cursor)->Columns(), std::vector<std::string>{"first"});
  EXPECT_EQ(Drain(**cursor), (std::vector<std::vector<std::string>>{{"int:1"}, {"int:2"}}));
  EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), "int:3");

  // A text without any rows gives a cursor with no columns and no rows.
  auto none = RunSync(conn->Query("DELETE FROM " + t + " WHERE v = 5", {}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->Columns().empty());
  EXPECT_TRUE(Drain(**none).empty());
  EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), "int:2");
  ExpectOk(RunSync(conn->Exec("DROP TABLE " + t)));
}

TEST_F(PostgresTest, CopyDoesNotWedgeTheConnection) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ExpectOk(RunSync(conn->Exec("COPY (SELECT generate_series(1, 1000)) TO STDOUT")));
  Status st = RunSync(conn->Exec("CREATE TEMP TABLE copy_in (v int); COPY copy_in FROM STDIN"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("not supported"), std::string::npos) << st.message();
  EXPECT_FALSE(conn->Broken());
  EXPECT_EQ(One(*conn, "SELECT 7"), "int:7");
}

TEST_F(PostgresTest, StreamingHoldsOneRowAtATime) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  long before = ResidentBytes();
  // A set-returning function in the select list is produced lazily, so the
  // server sends the first row at once as well.
  auto cursor = RunSync(conn->Query("SELECT generate_series(1, 10000000) AS n", {}));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  std::vector<Value> values;
  for (int i = 1; i <= 1000; ++i) {
    auto next = RunSync((*cursor)->Next());
    ASSERT_TRUE(next.ok() && *next);
    ASSERT_TRUE((*cursor)->Values(values).ok());
    ASSERT_EQ(values[0].i, i);
  }
  long growth = ResidentBytes() - before;
  // The whole result would take hundreds of megabytes.
  EXPECT_LT(growth, 64L << 20) << "resident memory grew by " << growth << " bytes";
  RunSync((*cursor)->Close());
  EXPECT_FALSE(conn->Broken());
  EXPECT_EQ(One(*conn, "SELECT 'after'"), "text:after");
}

TEST_F(PostgresTest, EarlyCloseOutsideATransactionCancels) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Ten billion rows: reading them to the end would not finish within the
  // test's time limit, so only a cancel lets Close return.
  auto cursor = RunSync(conn->Query("SELECT generate_series(1, 10000000000) AS n", {}));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  auto next = RunSync((*cursor)->Next());
  ASSERT_TRUE(next.ok() && *next);
  RunSync((*cursor)->Close());
  next = RunSync((*cursor)->Next());
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(*next);
  EXPECT_FALSE(conn->Broken());
  EXPECT_EQ(One(*conn, "SELECT 2"), "int:2");
  // Destroying an unfinished cursor cannot wait for a cancel: it drops the
  // connection instead, and the next statement learns so before anything
  // is sent (the layer above then runs it on another connection).
  {
    auto again = RunSync(conn->Query("SELECT generate_series(1, 10000000000) AS n", {}));
    ASSERT_TRUE(again.ok());
  }
  EXPECT_TRUE(conn->Broken());
  EXPECT_EQ(RunSync(conn->Exec("SELECT 3")).code(), Status::Code::kConnectionLost);
}

TEST_F(PostgresTest, EarlyCloseInsideATransactionKeepsTheTransaction) {
  auto conn = Connect();
  auto other = Connect();
  ASSERT_TRUE(conn && other);
  const std::string t = Table("pg_early_tx");
  ExpectOk(RunSync(conn->Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int)")));

  ExpectOk(RunSync(conn->Begin()));
  ExpectOk(RunSync(conn->Exec("INSERT INTO " + t + " VALUES (1)")));
  auto big = RunSync(conn->Query("SELECT generate_series(1, 10000000000) AS n", {}));
  ASSERT_TRUE(big.ok()) << big.status().message();
  ASSERT_TRUE(RunSync((*big)->Next()).ok());
  RunSync((*big)->Close());
  // A short result closed after its first row: its statement has completed
  // and stays done.
  auto returning = RunSync(conn->Query("INSERT INTO " + t + " VALUES (2), (3) RETURNING v", {}));
  ASSERT_TRUE(returning.ok()) << returning.status().message();
  ASSERT_TRUE(RunSync((*returning)->Next()).ok());
  RunSync((*returning)->Close());
  ExpectOk(RunSync(conn->Exec("INSERT INTO " + t + " VALUES (4)")));
  ExpectOk(RunSync(conn->Commit()));

  EXPECT_EQ(Rows(*other, "SELECT v FROM " + t + " ORDER BY v"),
            (std::vector<std::vector<std::string>>{{"int:1"}, {"int:2"}, {"int:3"}, {"int:4"}}));

  // Commit and rollback end a cursor that is still streaming.
  ExpectOk(RunSync(conn->Begin()));
  ExpectOk(RunSync(conn->Exec("INSERT INTO " + t + " VALUES (5)")));
  auto open = RunSync(conn->Query("SELECT generate_series(1, 10000000000) AS n", {}));
  ASSERT_TRUE(open.ok());
  ExpectOk(RunSync(conn->Commit()));
  auto next = RunSync((*open)->Next());
  EXPECT_TRUE(next.ok() && !*next);
  EXPECT_EQ(One(*other, "SELECT count(*) FROM " + t), "int:5");
  ExpectOk(RunSync(conn->Exec("DROP TABLE " + t)));
}

TEST_F(PostgresTest, BufferFreesTheConnectionAndKeepsTheRows) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string t = Table("pg_buffer");
  ExpectOk(RunSync(conn->Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int)")));
  for (bool inTx : {false, true}) {
    SCOPED_TRACE(inTx ? "inside a transaction" : "outside a transaction");
    if (inTx) ExpectOk(RunSync(conn->Begin()));
    auto cursor = RunSync(conn->Query("SELECT generate_series(1, 2000) AS n", {}));
    ASSERT_TRUE(cursor.ok());
    std::vector<Value> values;
    auto first = RunSync((*cursor)->Next());
    ASSERT_TRUE(first.ok() && *first);
    if (inTx) {
      // Another statement buffers the cursor by itself.
      ExpectOk(RunSync(conn->Exec("INSERT INTO " + t + " VALUES (1)")));
    } else {
      ExpectOk(RunSync((*cursor)->Buffer()));
      ExpectOk(RunSync(conn->Exec("INSERT INTO " + t + " VALUES (1)")));
    }
    // The current row survives buffering; the rest follow in order.
    ASSERT_TRUE((*cursor)->Values(values).ok());
    EXPECT_EQ(values[0].i, 1);
    auto rest = Drain(**cursor);
    ASSERT_EQ(rest.size(), 1999u);
    EXPECT_EQ(rest.front()[0], "int:2");
    EXPECT_EQ(rest.back()[0], "int:2000");
    if (inTx) ExpectOk(RunSync(conn->Commit()));
  }
  EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), "int:2");

  // A failure after the buffered rows comes after them, as when streaming.
  auto failing = RunSync(conn->Query("SELECT 1 / (1500 - n) AS v FROM generate_series(1, 2000) n", {}));
  ASSERT_TRUE(failing.ok());
  ExpectOk(RunSync((*failing)->Buffer()));
  auto rows = Drain(**failing);
  ASSERT_EQ(rows.size(), 1500u);
  EXPECT_NE(rows.back()[0].find("division by zero"), std::string::npos) << rows.back()[0];
  ExpectOk(RunSync(conn->Exec("DROP TABLE " + t)));
}

TEST_F(PostgresTest, FailureInTheMiddleOfAResult) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto cursor = RunSync(conn->Query("SELECT 10 / (5000 - n) AS v FROM generate_series(1, 10000) n", {}));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  int rows = 0;
  Status failure;
  for (;;) {
    auto next = RunSync((*cursor)->Next());
    if (!next.ok()) {
      failure = next.status();
      break;
    }
    if (!*next) break;
    ++rows;
  }
  EXPECT_EQ(rows, 4999);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.code(), Status::Code::kError);
  EXPECT_NE(failure.message().find("division by zero"), std::string::npos) << failure.message();
  auto after = RunSync((*cursor)->Next());
  EXPECT_TRUE(after.ok() && !*after);
  EXPECT_FALSE(conn->Broken());
  EXPECT_EQ(One(*conn, "SELECT 1"), "int:1");
}

TEST_F(PostgresTest, CommitOfAnAbortedTransactionFails) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string t = Table("pg_aborted");
  ExpectOk(RunSync(conn->Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int)")));

  // Aborted by a statement...
  ExpectOk(RunSync(conn->Begin()));
  ExpectOk(RunSync(conn->Exec("INSERT INTO " + t + " VALUES (1)")));
  EXPECT_FALSE(RunSync(conn->Exec("SELECT 1/0")).ok());
  Status later = RunSync(conn->Exec("INSERT INTO " + t + " VALUES (2)"));
  EXPECT_NE(later.message().find("current transaction is aborted"), std::string::npos) << later.message();
  Status commit = RunSync(conn->Commit());
  EXPECT_FALSE(commit.ok());
  EXPECT_EQ(commit.message(), "transaction rolled back: division by zero");

  // ...or by a failure in the middle of a cursor's rows.
  ExpectOk(RunSync(conn->Begin()));
  ExpectOk(RunSync(conn->Exec("INSERT INTO " + t + " VALUES (3)")));
  auto rows = Rows(*conn, "SELECT 10 / (500 - n) FROM generate_series(1, 1000) n");
  EXPECT_NE(rows.back()[0].find("division by zero"), std::string::npos);
  commit = RunSync(conn->Commit());
  EXPECT_FALSE(commit.ok());
  EXPECT_EQ(commit.message(), "transaction rolled back: division by zero");

  // Nothing of either is kept, and the connection goes on.
  EXPECT_FALSE(conn->Broken());
  EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), "int:0");
  ExpectOk(RunSync(conn->Begin()));
  ExpectOk(RunSync(conn->Exec("INSERT INTO " + t + " VALUES (4)")));
  ExpectOk(RunSync(conn->Commit()));
  EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), "int:1");
  ExpectOk(RunSync(conn->Exec("DROP TABLE " + t)));
}

TEST_F(PostgresTest, DeferredConstraintFailsAtCommit) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string parent = Table("pg_parent"), child = Table("pg_child");
  ExpectOk(RunSync(conn->Exec("DROP TABLE IF EXISTS " + child + ", " + parent + "; CREATE TABLE " + parent +
                              " (id int PRIMARY KEY); CREATE TABLE " + child + " (p int REFERENCES " + parent +
                              " DEFERRABLE INITIALLY DEFERRED)")));
  ExpectOk(RunSync(conn->Begin()));
  ExpectOk(RunSync(conn->Exec("INSERT INTO " + child + " VALUES (42)")));
  Status commit = RunSync(conn->Commit());
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.message().substr(0, 8), "ERROR:  ");
  EXPECT_NE(commit.message().find("violates foreign key constraint"), std::string::npos) << commit.message();
  EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + child), "int:0");
  ExpectOk(RunSync(conn->Exec("DROP TABLE " + child + ", " + parent)));
}

TEST_F(PostgresTest, ConnectionStringsAreCheckedWithoutConnecting) {
  struct Case {
    std::string connStr;
    std::string error;  // empty: accepted
  } cases[] = {
      {"host=127.0.0.1 port", "a keyword is not followed by \"=\""},
      {"hots=127.0.0.1", "a keyword that the client library does not know"},
      {"host='127.0.0.1", "a quoted value has no closing quote"},
      {"postgresql://127.0.0.1:1/quorvel?nosuch=1", "a URI parameter names a keyword"},
      // Valid, though nothing listens there: making the driver sends nothing.
      {"host=127.0.0.1 port=1 dbname=quorvel", ""},
      {"postgresql://postgres@127.0.0.1:1/quorvel?application_name=x", ""},
  };
  for (const Case& c : cases) {
    auto driver = MakePostgresDriver(c.connStr);
    if (c.error.empty()) {
      EXPECT_TRUE(driver.ok()) << c.connStr << ": " << driver.status().message();
    } else {
      ASSERT_FALSE(driver.ok()) << c.connStr;
      EXPECT_NE(driver.status().message().find(c.error), std::string::npos) << driver.status().message();
      EXPECT_NE(driver.status().message().back(), '\n');
    }
  }
  EXPECT_FALSE(MakePostgresDriver(std::string("host=127.0.0.1") + '\0' + " port=1").ok());
}

TEST_F(PostgresTest, UnreachableServerGivesLibpqsError) {
  const int port = quorvel::testing::UnusedLoopbackPort();
  auto driver = MakePostgresDriver("host=127.0.0.1 port=" + std::to_string(port) + " dbname=quorvel");
  ASSERT_TRUE(driver.ok());
  auto conn = RunSync((*driver)->Connect());
  ASSERT_FALSE(conn.ok());
  const std::string& msg = conn.status().message();
  EXPECT_EQ(conn.status().code(), Status::Code::kError);
  EXPECT_NE(msg.find("127.0.0.1"), std::string::npos) << msg;
  EXPECT_NE(msg.find(std::to_string(port)), std::string::npos) << msg;
  EXPECT_NE(msg.find("Connection refused"), std::string::npos) << msg;
}

// A list of hosts whose first one vanished without refusing connections (it
// takes the TCP connection and never answers, like a primary that hangs):
// after connect_timeout the next host is tried, as libpq does on its own, so
// that a failover can reach the new primary.
TEST_F(PostgresTest, AHostThatNeverAnswersIsPassedOverAfterConnectTimeout) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Connections complete in the backlog; nothing is ever read or written.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto driver = MakePostgresDriver("host=127.0.0.1,127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + "," +
                                   quorvel::testing::ServerSetting("PG_PORT") +
                                   " user=postgres dbname=quorvel connect_timeout=2");
  ASSERT_TRUE(driver.ok()) << driver.status().message();
  auto conn = RunSync((*driver)->Connect());
  ::close(silent);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_EQ(One(**conn, "SELECT 1"), "int:1");
}

TEST_F(PostgresTest, ConnectionEndedByTheServerIsReportedAsLost) {
  auto admin = Connect();
  ASSERT_TRUE(admin);
  struct Case {
    const char* name;
    std::function<Status(Connection&)> op;
  } cases[] = {
      {"Exec", [](Connection& c) { return RunSync(c.Exec("SELECT 1")); }},
      {"Query",
       [](Connection& c) {
         auto cursor = RunSync(c.Query("SELECT 1", {}));
         return cursor.ok() ? Status::Ok() : cursor.status();
       }},
      {"Begin", [](Connection& c) { return RunSync(c.Begin()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto victim = Connect();
    ASSERT_TRUE(victim);
    std::string pid = One(*victim, "SELECT pg_backend_pid()").substr(4);
    // Waits until the backend has gone, so its goodbye has been sent.
    EXPECT_EQ(One(*admin, "SELECT pg_terminate_backend(" + pid + ", 60000)"), "bool:true");
    Status st = c.op(*victim);
    EXPECT_EQ(st.code(), Status::Code::kConnectionLost) << st.message();
    EXPECT_NE(st.message().find("terminating connection"), std::string::npos) << st.message();
    EXPECT_TRUE(victim->Broken());
  }

  // A connection lost while a cursor streams fails the cursor; that
  // statement did run, so it is a plain error.
  auto victim = Connect();
  ASSERT_TRUE(victim);
  std::string pid = One(*victim, "SELECT pg_backend_pid()").substr(4);
  auto cursor = RunSync(victim->Query("SELECT generate_series(1, 10000000000) AS n", {}));
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(One(*admin, "SELECT pg_terminate_backend(" + pid + ", 60000)"), "bool:true");
  Status failure;
  for (int i = 0; i < 100000000 && failure.ok(); ++i) {
    auto next = RunSync((*cursor)->Next());
    if (!next.ok()) failure = next.status();
    else if (!*next) break;
  }
  EXPECT_EQ(failure.code(), Status::Code::kError) << failure.message();
  EXPECT_TRUE(victim->Broken());
  RunSync((*cursor)->Close());
}

// The parts of the non-blocking path that only long texts and results
// reach: a statement sent in several writes, results read in many reads,
// and a failure after many rows; each leaves the connection as it was.
TEST_F(PostgresTest, LongTextsAndLongResultsGoThroughWithoutBlocking) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string t = Table("pg_long");
  ExpectOk(RunSync(conn->Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int PRIMARY KEY)")));
  const struct {
    std::string sql;
    std::string error;  // a part of the message; "" = success
    const char* count;  // rows in the table afterwards
  } cases[] = {
      {"SELECT g, repeat('x', 200) FROM generate_series(1, 100000) g", "", "int:0"},  // rows dropped
      {std::string(1 << 20, ' ') + "INSERT INTO " + t + " VALUES (1)", "", "int:1"},  // a 1 MiB text
      {"INSERT INTO " + t + " VALUES (1)", "duplicate key", "int:1"},
      {"SELECT g, repeat('x', 200) FROM generate_series(1, 100000) g; SELECT 1/0", "division by zero", "int:1"},
      {"INSERT INTO " + t + " VALUES (2); SELECT 1/0; INSERT INTO " + t + " VALUES (3)", "division by zero", "int:1"},
      {"SELECT pg_sleep(0.2)", "", "int:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(c.sql.find_first_not_of(' '), 60));
    Status st = RunSync(conn->Exec(c.sql));
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    }
    EXPECT_FALSE(conn->Broken());
    EXPECT_EQ(conn->Transaction(), TxState::kNone);
    EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), c.count);
  }
  ExpectOk(RunSync(conn->Exec("DROP TABLE " + t)));
}

// What libpq knows of the transaction, and how a connection is made fit for
// another user: no round trip when it is clean, a rollback when a
// transaction is open (the client's own BEGIN included), the settings the
// server reports put back, and never with a result still streaming.
TEST_F(PostgresTest, TransactionStateAndMakingAConnectionReusable) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string t = Table("pg_reuse");
  ExpectOk(RunSync(conn->Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int)")));
  EXPECT_EQ(conn->Transaction(), TxState::kNone);
  EXPECT_TRUE(RunSync(conn->MakeReusable()));

  const struct {
    const char* what;
    std::vector<std::string> statements;
    TxState state;
  } cases[] = {
      {"Begin", {"", "INSERT INTO " + t + " VALUES (1)"}, TxState::kOpen},
      {"raw BEGIN", {"BEGIN", "INSERT INTO " + t + " VALUES (1)"}, TxState::kOpen},
      {"aborted", {"BEGIN", "INSERT INTO " + t + " VALUES (1)", "SELECT 1/0"}, TxState::kAborted},
      {"setting", {"SET TimeZone = 'Asia/Kolkata'", "SET DateStyle = 'German'"}, TxState::kNone},
      {"setting inside", {"BEGIN", "SET application_name = 'other'"}, TxState::kOpen},
  };
  const std::string zone = One(*conn, "SHOW TimeZone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& sql : c.statements) {
      if (sql.empty()) {
        ExpectOk(RunSync(conn->Begin()));
      } else {
        (void)RunSync(conn->Exec(sql));
      }
    }
    EXPECT_EQ(conn->Transaction(), c.state);
    EXPECT_TRUE(RunSync(conn->MakeReusable()));
    EXPECT_EQ(conn->Transaction(), TxState::kNone);
    EXPECT_EQ(One(*conn, "SELECT count(*) FROM " + t), "int:0");
    EXPECT_EQ(One(*conn, "SHOW TimeZone"), "text:" + zone.substr(5));
    EXPECT_EQ(One(*conn, "SELECT '2024-01-02'::date"), "time:1704153600.000000000@0");  // ISO dates again
  }

  // A result still streaming cannot be vouched for.
  auto cursor = RunSync(conn->Query("SELECT generate_series(1, 10000000000) AS n", {}));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  ASSERT_TRUE(RunSync((*cursor)->Next()).ok());
  EXPECT_FALSE(RunSync(conn->MakeReusable()));
  RunSync((*cursor)->Close());
  EXPECT_TRUE(RunSync(conn->MakeReusable()));
  ExpectOk(RunSync(conn->Exec("DROP TABLE " + t)));
}

Task<void> RunExec(Connection& conn, std::string sql, Status* out, int* done) {
  *out = co_await conn.Exec(sql);
  ++*done;
}

// Starts every statement at once on the calling thread's home, then counts
// the pool's threads while they wait; returns the most seen.
Task<size_t> WaitAll(std::vector<std::unique_ptr<Connection>>& conns, std::string sql, std::vector<Status>& results,
                     Connection* release) {
  const runtime::Home& home = co_await runtime::CurrentHome{};
  int done = 0;
  results.assign(conns.size(), Status::Error("not finished"));
  for (size_t i = 0; i < conns.size(); ++i) runtime::Start(home, RunExec(*conns[i], sql, &results[i], &done));
  size_t most = runtime::WorkerPool::Shared().Threads();
  for (int i = 0; i < 25; ++i) {
    co_await runtime::Sleep(std::chrono::milliseconds(20));
    most = std::max(most, runtime::WorkerPool::Shared().Threads());
  }
  if (release) {
    Status committed = co_await release->Commit();
    if (!committed.ok()) co_return 1000;
  }
  for (int i = 0; i < 6000 && done < static_cast<int>(conns.size()); ++i) {
    co_await runtime::Sleep(std::chrono::milliseconds(10));
    most = std::max(most, runtime::WorkerPool::Shared().Threads());
  }
  co_return most;
}

// A statement that waits, for time or for a lock, holds no thread: sixteen
// of them at once leave the worker pool as it was.
TEST_F(PostgresTest, WaitingStatementsHoldNoThread) {
  constexpr size_t kStatements = 16;
  auto holder = Connect();
  ASSERT_TRUE(holder);
  const std::string t = Table("pg_wait");
  ExpectOk(RunSync(holder->Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
                                " (id int, n int);"
                                "INSERT INTO " +
                                t + " VALUES (1, 0)")));
  std::vector<std::unique_ptr<Connection>> conns;
  for (size_t i = 0; i < kStatements; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back());
  }
  const size_t before = runtime::WorkerPool::Shared().Threads();
  const struct {
    const char* what;
    std::string sql;
    bool lock;  // `holder` keeps the row locked until the statements wait
  } cases[] = {
      {"time", "SELECT pg_sleep(0.5)", false},
      {"a row lock", "UPDATE " + t + " SET n = n + 1 WHERE id = 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.lock) {
      ExpectOk(RunSync(holder->Begin()));
      ExpectOk(RunSync(holder->Exec("UPDATE " + t + " SET n = 100 WHERE id = 1")));
    }
    std::vector<Status> results;
    size_t most = RunSync(WaitAll(conns, c.sql, results, c.lock ? holder.get() : nullptr));
    EXPECT_LE(most, before);
    for (const Status& st : results) EXPECT_TRUE(st.ok()) << st.message();
  }
  EXPECT_EQ(One(*holder, "SELECT n FROM " + t), "int:" + std::to_string(100 + kStatements));
  ExpectOk(RunSync(holder->Exec("DROP TABLE " + t)));
}

}  // namespace
}  // namespace quorvel::db::driver
