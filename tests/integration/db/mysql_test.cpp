// The mysql driver against a real MariaDB server, through the driver
// interface: values as text, parameters, streaming huge results, ending them
// early inside and outside transactions, mid-result failures, stalled
// readers, lost connections and the connection-string parameters.
//
// Table names carry the process id: other test programs use the same server
// at the same time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/driver/driver.hpp"
#include "runtime/io.hpp"
#include "runtime/worker_pool.hpp"
#include "support/local_system.hpp"
#include "support/servers.hpp"

namespace quorvel::db::driver {
namespace {

using Row = std::vector<std::optional<std::string>>;
using Clock = std::chrono::steady_clock;

std::string Pid() { return std::to_string(getpid()); }

using testing::ResidentBytes;
using runtime::RunSync;

// The driver's tasks, each run to its end on the calling thread (an I/O
// context of its own).
Status RunExec(Connection& conn, std::string_view sql) { return RunSync(conn.Exec(sql)); }
StatusOr<std::unique_ptr<Cursor>> RunQuery(Connection& conn, std::string_view sql,
                                           const std::vector<std::string>& params) {
  // RunSync returns once the task has ended, so the string view and the parameter vector may refer
  // to the caller's temporaries, such as the `{}` that many tests pass.
  return RunSync(conn.Query(sql, params));
}
Status RunBegin(Connection& conn) { return RunSync(conn.Begin()); }
Status RunCommit(Connection& conn) { return RunSync(conn.Commit()); }
Status RunRollback(Connection& conn) { return RunSync(conn.Rollback()); }
StatusOr<bool> RunNext(Cursor& cursor) { return RunSync(cursor.Next()); }
Status RunBuffer(Cursor& cursor) { return RunSync(cursor.Buffer()); }
void RunClose(Cursor& cursor) { RunSync(cursor.Close()); }
StatusOr<std::unique_ptr<Connection>> RunConnect(const Driver& driver) { return RunSync(driver.Connect()); }
bool RunMakeReusable(Connection& conn) { return RunSync(conn.MakeReusable()); }

// The tests share the connection string and the helpers, not connections: each one opens its own,
// so a test may break, kill or reconfigure a session without touching the next. Helpers that
// return a value record failures with EXPECT or ADD_FAILURE, because ASSERT needs a void function;
// the caller decides whether it can go on.
class MysqlDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can rely on a non-empty dsn_
    // and cut it apart at '@', '(' and '/'.
    dsn_ = testing::ServerSetting("MYSQL_DSN");
    if (dsn_.empty()) GTEST_SKIP() << "no MariaDB test server";
  }

  // The test server's DSN with extra parameters.
  std::string Dsn(const std::string& params = "") const {
    // The parameters are joined with a plain "?", so the MYSQL_DSN setting must not carry a
    // parameter list of its own. Several parameters go in one string, joined with "&".
    return params.empty() ? dsn_ : dsn_ + "?" + params;
  }

  // Gives null after recording the failure, so callers check with ASSERT_TRUE(conn) before they
  // dereference it. Only the connection is handed out: the local handle to the driver is gone by
  // the time the connection is used.
  std::unique_ptr<Connection> Connect(const std::string& params = "") {
    auto driver = MakeDriver("mysql", Dsn(params));
    EXPECT_TRUE(driver.ok()) << driver.status().message();
    if (!driver.ok()) return nullptr;
    auto conn = RunConnect(*driver.value());
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    return conn.ok() ? std::move(conn.value()) : nullptr;
  }

  // Every row of a query as optional texts (nullopt for NULL).
  static std::vector<Row> All(Connection& conn, const std::string& sql,
                              const std::vector<std::string>& params = {}) {
    auto cursor = RunQuery(conn, sql, params);
    EXPECT_TRUE(cursor.ok()) << sql << ": " << cursor.status().message();
    std::vector<Row> rows;
    if (!cursor.ok()) return rows;
    std::vector<Value> values;
    while (true) {
      auto next = RunNext(*cursor.value());
      EXPECT_TRUE(next.ok()) << sql << ": " << next.status().message();
      // An error and the end of the rows both stop the loop. After an error the rows read so far
      // are returned, but the expectation above has already marked the test as failed.
      if (!next.ok() || !next.value()) break;
      EXPECT_TRUE(cursor.value()->Values(values).ok());
      Row row;
      for (const Value& v : values) {
        // The kind decides, not the text: a NULL becomes nullopt while an empty string stays "".
        // The text is copied because the row is kept after the cursor moves on.
        row.push_back(v.kind == Value::Kind::kNull ? std::nullopt
                                                   : std::optional<std::string>(v.text));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Insists on exactly one row with one column that is not NULL. Anything else fails the test and
  // gives "", which callers that pass the result to std::stol or std::stoll must not mistake for a
  // number.
  static std::string One(Connection& conn, const std::string& sql) {
    auto rows = All(conn, sql);
    if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) {
      ADD_FAILURE() << sql << " did not give one non-NULL value";
      return "";
    }
    return *rows[0][0];
  }

  // ASSERT_TRUE returns from this helper alone. The failure is recorded, but the test that called
  // it goes on with its next line.
  static void MustExec(Connection& conn, const std::string& sql) {
    Status s = RunExec(conn, sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }

  // Waits (generously) until the server no longer lists connection `id`.
  void WaitUntilGone(Connection& watcher, const std::string& id) {
    // The watcher has to be a different connection, since a session that asks about itself is
    // always listed. The deadline turns a connection that stays into a test failure instead of a
    // hang.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (One(watcher, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) ==
          "0") {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "connection " << id << " is still on the server";
  }

  std::string dsn_;
};

// A result far too big to read by accident: a thousand million rows.
constexpr const char* kHugeQuery = "SELECT seq, REPEAT('x', 100) AS pad FROM seq_1_to_1000000000";

TEST_F(MysqlDriverTest, ValuesComeAsTheServersText) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  std::string table = "mysql_values_" + Pid();
  MustExec(*conn, "DROP TABLE IF EXISTS " + table);
  // One column for each kind of value that is easily spoiled by conversion: the smallest BIGINT, a
  // DECIMAL with a trailing zero, a DOUBLE written with an exponent, fractional seconds, an empty
  // string, binary data with zero bytes, and NULL.
  MustExec(*conn,
           "CREATE TABLE " + table +
               " (id INT, i BIGINT, d DECIMAL(10,2), f DOUBLE, dt DATETIME(6), day DATE,"
               " s VARCHAR(20), b VARBINARY(10), bl BLOB, n VARCHAR(5))");
  MustExec(*conn, "INSERT INTO " + table +
                      " VALUES (1, -9223372036854775808, 12.30, 1e6, '2024-02-29 13:04:05.250000',"
                      " '2024-02-29', '', X'00FF41', X'0001', NULL)");
  // The last column is named `s` like the sixth one. Both must appear, in select order, so a
  // driver that kept its columns by name would lose one here.
  auto cursor = RunQuery(*conn, "SELECT i, d, f, dt, day, s, b, bl, n, 7 AS s FROM " + table, {});
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  EXPECT_EQ(cursor.value()->Columns(),
            (std::vector<std::string>{"i", "d", "f", "dt", "day", "s", "b", "bl", "n", "s"}));
  auto next = RunNext(*cursor.value());
  ASSERT_TRUE(next.ok() && next.value());
  std::vector<Value> v;
  ASSERT_TRUE(cursor.value()->Values(v).ok());
  ASSERT_EQ(v.size(), 10u);
  struct Want {
    Value::Kind kind;
    std::string text;
  };
  // The byte strings are built with an explicit length because they begin with a zero byte: from
  // the bare literal std::string would stop at once and be empty. "12.30" keeps its second decimal
  // and 1e6 arrives as "1000000", since the text is the server's and not a number formatted again
  // by the client.
  const Want want[] = {
      {Value::Kind::kText, "-9223372036854775808"},
      {Value::Kind::kText, "12.30"},
      {Value::Kind::kText, "1000000"},
      {Value::Kind::kText, "2024-02-29 13:04:05.250000"},
      {Value::Kind::kText, "2024-02-29"},
      {Value::Kind::kText, ""},  // empty, not NULL
      {Value::Kind::kBytes, std::string("\x00\xff\x41", 3)},
      {Value::Kind::kBytes, std::string("\x00\x01", 2)},
      {Value::Kind::kNull, ""},
      {Value::Kind::kText, "7"},
  };
  for (size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v[i].kind, want[i].kind);
    EXPECT_EQ(std::string(v[i].text), want[i].text);
  }
  next = RunNext(*cursor.value());
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next.value());
  EXPECT_FALSE(cursor.value()->Values(v).ok()) << "no current row after the end";
  RunClose(*cursor.value());
  MustExec(*conn, "DROP TABLE " + table);
}

TEST_F(MysqlDriverTest, Utf8mb4RoundTrip) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  std::string table = "mysql_utf8_" + Pid();
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE6\xBC\xA2\xE5\xAD\x97";  // héllo 😀 漢字
  MustExec(*conn, "DROP TABLE IF EXISTS " + table);
  MustExec(*conn, "CREATE TABLE " + table + " (s VARCHAR(40)) CHARACTER SET utf8mb4");
  MustExec(*conn, "INSERT INTO " + table + " VALUES ('" + text + "')");
  // CHAR_LENGTH counts characters: five letters, a space, the emoji, a space and two ideographs
  // make 10, although the text has 18 bytes. The third column sends the same text as a parameter
  // and lets the server compare it with the stored one, so a different character set on either
  // path would show.
  auto rows = All(*conn, "SELECT s, CHAR_LENGTH(s), s = ? FROM " + table, {text});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], text);
  EXPECT_EQ(rows[0][1], "10") << "the emoji must be one character, not mangled bytes";
  EXPECT_EQ(rows[0][2], "1");

  // The literal is split before the "e" because a hex escape takes as many hex digits as follow:
  // in "\x9Fe" the "e" would become part of the number.
  auto cursor = RunQuery(*conn, "SELECT 1 AS `Gr\xC3\xB6\xC3\x9F" "e`", {});
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  EXPECT_EQ(cursor.value()->Columns()[0], "Gr\xC3\xB6\xC3\x9F" "e");
  RunClose(*cursor.value());
  MustExec(*conn, "DROP TABLE " + table);
}

TEST_F(MysqlDriverTest, ParametersAreDataNeverSql) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // The text with the zero byte is given its length, 3 + 1 + 4 = 8; without it the string would
  // end at "nul".
  const std::vector<std::string> nasty = {
      "O'Reilly", "back\\slash\\", "quote\" and `tick`", std::string("nul\0byte", 8),
      "x' OR '1'='1", "\xF0\x9F\x98\x80", "", "?", "--", "/*"};
  // Only the placeholders outside strings, identifiers and comments count.
  const std::string sql =
      "SELECT ? AS a, '?' AS b, \"?\" AS c, `x?`.v AS d, ? AS e # ?\n"
      "FROM (SELECT 1 AS v) AS `x?` -- ?\n"
      "/* ? */ WHERE 1 = 1 /*! AND ? = ? */";
  // The escaping has to follow the session's current mode. Under NO_BACKSLASH_ESCAPES a backslash
  // is an ordinary character in a literal, so a quote protected by a backslash would end the
  // string. The mode is changed with plain SQL on an open connection, so it can't be known from
  // the connection string.
  for (const char* mode : {"SET SESSION sql_mode = DEFAULT",
                           "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'",
                           "SET SESSION sql_mode = 'ANSI_QUOTES'"}) {
    SCOPED_TRACE(mode);
    MustExec(*conn, mode);
    for (const std::string& p : nasty) {
      SCOPED_TRACE(p);
      if (std::string(mode).find("ANSI") == std::string::npos) {
        auto rows = All(*conn, sql, {p, p, p, p});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (Row{p, "?", "?", "1", p}));
      } else {
        // Under ANSI_QUOTES "?" is an identifier; leave it out.
        auto rows = All(*conn, "SELECT ? AS a, '?' AS b, ? AS e", {p, p});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (Row{p, "?", p}));
      }
    }
  }
  MustExec(*conn, "SET SESSION sql_mode = DEFAULT");

  // The password lookup's shape: an injection attempt finds nothing.
  std::string table = "mysql_params_" + Pid();
  MustExec(*conn, "DROP TABLE IF EXISTS " + table);
  MustExec(*conn, "CREATE TABLE " + table + " (uid VARCHAR(20), pwd VARCHAR(20))");
  MustExec(*conn, "INSERT INTO " + table + " VALUES ('alice', 'a1'), ('bob', 'b2')");
  EXPECT_EQ(All(*conn, "SELECT pwd FROM " + table + " WHERE uid = ?", {"bob"}), (std::vector<Row>{{"b2"}}));
  EXPECT_TRUE(All(*conn, "SELECT pwd FROM " + table + " WHERE uid = ?", {"x' OR '1'='1"}).empty());
  MustExec(*conn, "DROP TABLE " + table);

  // A count mismatch fails before anything is sent.
  for (const auto& params : {std::vector<std::string>{"1"}, std::vector<std::string>{"1", "2", "3"}}) {
    // One value is too few and three are too many for the two placeholders; in both cases the
    // message names the number the text has.
    auto cursor = RunQuery(*conn, "SELECT ?, ?", params);
    ASSERT_FALSE(cursor.ok());
    EXPECT_NE(cursor.status().message().find("2 placeholder(s)"), std::string::npos)
        << cursor.status().message();
  }
  // Without parameters the text goes unchanged, question marks included.
  EXPECT_EQ(One(*conn, "SELECT '?'"), "?");
  EXPECT_FALSE(conn->Broken());
}

TEST_F(MysqlDriverTest, StatementsWithoutRowsAndErrors) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  std::string table = "mysql_exec_" + Pid();
  MustExec(*conn, "DROP TABLE IF EXISTS " + table);
  MustExec(*conn, "CREATE TABLE " + table + " (n INT)");
  MustExec(*conn, "SELECT seq FROM seq_1_to_1000");  // rows dropped
  // A statement without a result set still gives a cursor: it has no columns, and its first Next()
  // reports the end rather than an error.
  auto cursor = RunQuery(*conn, "INSERT INTO " + table + " VALUES (1), (2)", {});
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  EXPECT_TRUE(cursor.value()->Columns().empty());
  auto next = RunNext(*cursor.value());
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next.value());
  EXPECT_EQ(One(*conn, "SELECT COUNT(*) FROM " + table), "2");

  Status missing = RunExec(*conn, "SELECT * FROM no_such_table_" + Pid());
  EXPECT_EQ(missing.code(), Status::Code::kError);
  // The message carries the server's error number and SQLSTATE: 1146 with 42S02 is an unknown
  // table, and 1064 below is a syntax error.
  EXPECT_NE(missing.message().find("Error 1146 (42S02): Table"), std::string::npos) << missing.message();
  auto bad = RunQuery(*conn, "SELEKT 1", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("1064"), std::string::npos) << bad.status().message();

  // One statement per text unless multiStatements is set.
  EXPECT_FALSE(RunExec(*conn, "DO 1; DO 2").ok());
  EXPECT_FALSE(conn->Broken());
  auto multi = Connect("multiStatements=true");
  ASSERT_TRUE(multi);
  MustExec(*multi, "INSERT INTO " + table + " VALUES (3); INSERT INTO " + table + " VALUES (4)");
  // With several statements in one text the cursor shows the first result set. SET yields none and
  // is passed over, the first SELECT gives the row, and the rows of 'second' are not mixed in.
  EXPECT_EQ(All(*multi, "SET @a = 5; SELECT @a, 'first'; SELECT 'second'"),
            (std::vector<Row>{{"5", "first"}}));
  // A failing later statement is reported, and the connection stays usable.
  EXPECT_FALSE(RunExec(*multi, "DO 1; SELEKT 2").ok());
  // Two rows from the first connection and one from each of the two INSERTs above: 2 + 1 + 1 = 4.
  // A lower count would mean that the second statement of the text was not run.
  EXPECT_EQ(One(*multi, "SELECT COUNT(*) FROM " + table), "4");
  MustExec(*conn, "DROP TABLE " + table);
}

TEST_F(MysqlDriverTest, TransactionsCommitAndRollBack) {
  auto conn = Connect();
  auto other = Connect();
  ASSERT_TRUE(conn && other);
  std::string table = "mysql_tx_" + Pid();
  MustExec(*conn, "DROP TABLE IF EXISTS " + table);
  // The engine is named because the test depends on it: a table of an engine without transactions
  // would keep the insert after the rollback, whatever the driver did.
  MustExec(*conn, "CREATE TABLE " + table + " (n INT) ENGINE=InnoDB");

  ASSERT_TRUE(RunBegin(*conn).ok());
  MustExec(*conn, "INSERT INTO " + table + " VALUES (1)");
  // `other` has no transaction open, so each of its counts is a statement with a fresh view of the
  // committed data. It shows what the server holds, which the connection inside the transaction
  // can't.
  EXPECT_EQ(One(*other, "SELECT COUNT(*) FROM " + table), "0");
  ASSERT_TRUE(RunRollback(*conn).ok());
  EXPECT_EQ(One(*conn, "SELECT COUNT(*) FROM " + table), "0");

  ASSERT_TRUE(RunBegin(*conn).ok());
  MustExec(*conn, "INSERT INTO " + table + " VALUES (2)");
  ASSERT_TRUE(RunCommit(*conn).ok());
  EXPECT_EQ(One(*other, "SELECT COUNT(*) FROM " + table), "1");
  MustExec(*conn, "DROP TABLE " + table);
}

TEST_F(MysqlDriverTest, StreamsTheFirstRowWithoutReadingTheRest) {
  auto conn = Connect();
  auto watcher = Connect();
  ASSERT_TRUE(conn && watcher);
  std::string id = One(*conn, "SELECT CONNECTION_ID()");
  // Taken after both connections are open, so that the growth measured later belongs to the query.
  // The thousand rows read are roughly 100 kB; the limit of 64 << 20 bytes, 64 MiB, leaves room
  // for buffers but not for the whole result.
  long before = ResidentBytes();
  auto cursor = RunQuery(*conn, kHugeQuery, {});
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  EXPECT_EQ(cursor.value()->Columns(), (std::vector<std::string>{"seq", "pad"}));
  std::vector<Value> v;
  // `seq` counts from 1, so the i-th row must read i; a row lost or repeated at the edge of a read
  // buffer fails at the exact place.
  for (int i = 1; i <= 1000; ++i) {
    auto next = RunNext(*cursor.value());
    ASSERT_TRUE(next.ok() && next.value());
    ASSERT_TRUE(cursor.value()->Values(v).ok());
    ASSERT_EQ(v[0].text, std::to_string(i));
  }
  // The whole result is about 100 GB; a client-side copy of it shows at once.
  EXPECT_LT(ResidentBytes() - before, 64L << 20);

  // Outside a transaction an early close drops the connection instead of
  // reading the rest: it returns promptly and the server lets go.
  auto start = Clock::now();
  RunClose(*cursor.value());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(conn->Broken());
  WaitUntilGone(*watcher, id);
  // The connection is already known to be broken, so this statement can't have reached the server.
  // That is what kConnectionLost tells the caller; a statement lost after it was sent gives kError
  // instead.
  Status after = RunExec(*conn, "SELECT 1");
  EXPECT_EQ(after.code(), Status::Code::kConnectionLost) << after.message();

  // A cursor destroyed without being closed waits for nothing, inside a
  // transaction too: its connection is given up.
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "inside a transaction" : "outside a transaction");
    auto dropped = Connect();
    ASSERT_TRUE(dropped);
    // The id is asked for before the huge query starts, because afterwards the connection is busy
    // with that result and then gone.
    std::string droppedId = One(*dropped, "SELECT CONNECTION_ID()");
    if (inTransaction) {
      ASSERT_TRUE(RunBegin(*dropped).ok());
    }
    auto streaming = RunQuery(*dropped, kHugeQuery, {});
    ASSERT_TRUE(streaming.ok());
    ASSERT_TRUE(RunNext(*streaming.value()).value());
    start = Clock::now();
    // This runs the cursor's destructor, which can't be a coroutine and so can't await the server
    // as Close() does. That is why the connection breaks here even with a transaction open, where
    // Close() would keep it.
    streaming.value().reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(dropped->Broken());
    WaitUntilGone(*watcher, droppedId);
  }
}

TEST_F(MysqlDriverTest, EarlyCloseInsideATransactionKeepsIt) {
  auto conn = Connect();
  auto other = Connect();
  ASSERT_TRUE(conn && other);
  std::string table = "mysql_early_" + Pid();
  MustExec(*conn, "DROP TABLE IF EXISTS " + table);
  MustExec(*conn, "CREATE TABLE " + table + " (n INT) ENGINE=InnoDB");

  // Through the driver's own Begin and through SQL the client sent.
  for (bool viaSql : {false, true}) {
    SCOPED_TRACE(viaSql ? "START TRANSACTION as SQL" : "Begin()");
    // In the SQL case the driver's Begin() is not called, so a driver that knew only of its own
    // Begin() would take the session for one without a transaction and drop the connection at the
    // early close, losing the insert.
    if (viaSql) {
      MustExec(*conn, "START TRANSACTION");
    } else {
      ASSERT_TRUE(RunBegin(*conn).ok());
    }
    MustExec(*conn, "INSERT INTO " + table + " VALUES (1)");
    // ROWS_SENT is the session's own counter. Reading it on the same connection before and after
    // the cut result shows how far the server got, which the client can't tell from the rows it
    // read.
    std::string sentBefore = One(*conn, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS"
                                        " WHERE VARIABLE_NAME = 'ROWS_SENT'");
    auto cursor = RunQuery(*conn, kHugeQuery, {});
    ASSERT_TRUE(cursor.ok());
    auto next = RunNext(*cursor.value());
    ASSERT_TRUE(next.ok() && next.value());
    // Inside a transaction the close must end the statement and keep the connection, since
    // dropping it would make the server roll the transaction back.
    RunClose(*cursor.value());
    EXPECT_FALSE(conn->Broken());
    // The statement was cut short: the server sent a sliver of the rows.
    std::string sentAfter = One(*conn, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS"
                                       " WHERE VARIABLE_NAME = 'ROWS_SENT'");
    // The whole result has 1,000,000,000 rows. The limit is a tenth of that, which allows for rows
    // the server sends before the cut takes effect, yet fails if the rest was read and thrown
    // away.
    EXPECT_LT(std::stoll(sentAfter) - std::stoll(sentBefore), 100'000'000LL);
    // The transaction is still open and still holds the insert.
    EXPECT_EQ(One(*conn, "SELECT COUNT(*) FROM " + table), "1");
    EXPECT_EQ(One(*other, "SELECT COUNT(*) FROM " + table), "0");
    // Shows that the transaction still takes writes after the cut, not just reads. Both rows then
    // have to vanish with the rollback, which leaves the table empty for the second pass and for
    // the rounds below.
    MustExec(*conn, "INSERT INTO " + table + " VALUES (2)");
    if (viaSql) {
      MustExec(*conn, "ROLLBACK");
    } else {
      ASSERT_TRUE(RunRollback(*conn).ok());
    }
    EXPECT_EQ(One(*other, "SELECT COUNT(*) FROM " + table), "0");
  }

  // Ending a result whose rest is already on its way (the statement has
  // finished on the server) leaves nothing behind for the next statements.
  ASSERT_TRUE(RunBegin(*conn).ok());
  // The table is empty here, so after round r it holds r + 1 rows: 1 after the first and 20 after
  // the last. Repeating gives a leftover whose effect depends on timing many chances to show.
  for (int round = 0; round < 20; ++round) {
    auto cursor = RunQuery(*conn, "SELECT seq FROM seq_1_to_3", {});
    ASSERT_TRUE(cursor.ok());
    ASSERT_TRUE(RunNext(*cursor.value()).ok());
    RunClose(*cursor.value());
    ASSERT_FALSE(conn->Broken());
    // A cancellation that arrived late would strike this INSERT, and unread rows would be taken
    // for its reply. The statement after the close is therefore the real check.
    MustExec(*conn, "INSERT INTO " + table + " VALUES (" + std::to_string(round) + ")");
    EXPECT_EQ(One(*conn, "SELECT COUNT(*) FROM " + table), std::to_string(round + 1));
  }
  ASSERT_TRUE(RunCommit(*conn).ok());
  EXPECT_EQ(One(*other, "SELECT COUNT(*) FROM " + table), "20");

  // A commit with a huge result still open ends it first, without reading
  // it, and commits.
  ASSERT_TRUE(RunBegin(*conn).ok());
  MustExec(*conn, "INSERT INTO " + table + " VALUES (100)");
  auto open = RunQuery(*conn, kHugeQuery, {});
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(RunNext(*open.value()).value());
  auto start = Clock::now();
  // The cursor is left open on purpose. The connection can't take the COMMIT while the result is
  // still coming in, so the driver has to end the result itself.
  ASSERT_TRUE(RunCommit(*conn).ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(conn->Broken());
  // The cursor object outlives its result. Asking it for more must give a plain end, neither an
  // error nor a read from a connection that now serves other statements.
  auto after = RunNext(*open.value());
  EXPECT_TRUE(after.ok() && !after.value()) << "the cursor ended with the transaction";
  // The 20 rows of the rounds and the one inserted just before the commit.
  EXPECT_EQ(One(*other, "SELECT COUNT(*) FROM " + table), "21");
  MustExec(*conn, "DROP TABLE " + table);
}

TEST_F(MysqlDriverTest, BufferLetsAnotherStatementRunInTheTransaction) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  std::string table = "mysql_buffer_" + Pid();
  MustExec(*conn, "DROP TABLE IF EXISTS " + table);
  MustExec(*conn, "CREATE TABLE " + table + " (n INT) ENGINE=InnoDB");
  ASSERT_TRUE(RunBegin(*conn).ok());

  // Buffer() called explicitly, and implied by the next statement.
  for (bool explicitBuffer : {true, false}) {
    SCOPED_TRACE(explicitBuffer ? "Buffer()" : "implied");
    // The constant NULL column checks that buffered rows keep NULL apart from an empty text. 5000
    // rows leave plenty unread when the next statement arrives.
    auto cursor = RunQuery(*conn, "SELECT seq, NULL AS nothing FROM seq_1_to_5000", {});
    ASSERT_TRUE(cursor.ok());
    std::vector<Value> v;
    ASSERT_TRUE(RunNext(*cursor.value()).value());
    // Two rows are read so that the cursor stands on row 2, in the middle of the result, when the
    // rest is buffered.
    ASSERT_TRUE(RunNext(*cursor.value()).value());
    ASSERT_TRUE(cursor.value()->Values(v).ok());
    ASSERT_EQ(v[0].text, "2");
    if (explicitBuffer) {
      ASSERT_TRUE(RunBuffer(*cursor.value()).ok());
    }
    // In the second pass nothing has been buffered yet, so this INSERT finds the connection still
    // carrying the SELECT's rows. They must be read into memory first, because the cursor is going
    // to ask for them later.
    MustExec(*conn, "INSERT INTO " + table + " VALUES (1)");
    auto inner = All(*conn, "SELECT COUNT(*) FROM " + table);
    // The current row is still readable, and the rest follows in order.
    ASSERT_TRUE(cursor.value()->Values(v).ok());
    EXPECT_EQ(v[0].text, "2");
    EXPECT_EQ(v[1].kind, Value::Kind::kNull);
    // Rows 1 and 2 were read before the buffering, so the next must be 3. A start at another
    // number would mean rows dropped or repeated where the stream gives way to the buffer.
    for (int i = 3; i <= 5000; ++i) {
      auto next = RunNext(*cursor.value());
      ASSERT_TRUE(next.ok() && next.value()) << i;
      ASSERT_TRUE(cursor.value()->Values(v).ok());
      ASSERT_EQ(v[0].text, std::to_string(i));
      ASSERT_EQ(v[1].kind, Value::Kind::kNull);
    }
    EXPECT_FALSE(RunNext(*cursor.value()).value());
  }
  ASSERT_TRUE(RunCommit(*conn).ok());
  // One insert for each of the two passes, both in the one transaction that was begun before the
  // loop.
  EXPECT_EQ(One(*conn, "SELECT COUNT(*) FROM " + table), "2");
  MustExec(*conn, "DROP TABLE " + table);
}

TEST_F(MysqlDriverTest, AFailureMidResultIsAnErrorNotTheEnd) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // The subquery yields two rows only for seq = 50000, after many rows have
  // gone out.
  const std::string sql =
      "SELECT seq, (SELECT 1 UNION ALL SELECT 2 FROM DUAL WHERE seq = 50000) AS v "
      "FROM seq_1_to_100000";
  // For other values of seq the WHERE removes the second half of the UNION and the subquery gives
  // 1. At 50000 it gives 1 and 2, which the server refuses as error 1242 while the result is
  // already under way.
  for (bool buffer : {false, true}) {
    SCOPED_TRACE(buffer ? "while buffering" : "while streaming");
    auto cursor = RunQuery(*conn, sql, {});
    ASSERT_TRUE(cursor.ok()) << cursor.status().message();
    // A default Status is ok. If the loop ends through the normal end of the rows it stays so, and
    // the check below tells a truncated result from a reported error.
    Status failure;
    int rows = 0;
    if (buffer) {
      ASSERT_TRUE(RunNext(*cursor.value()).value());
      rows = 1;
      // The failure waits for Next(), after the rows read before it.
      Status buffered = RunBuffer(*cursor.value());
      EXPECT_TRUE(buffered.ok()) << buffered.message();
    }
    while (true) {
      auto next = RunNext(*cursor.value());
      if (!next.ok()) {
        failure = next.status();
        break;
      }
      if (!next.value()) break;
      ++rows;
    }
    EXPECT_FALSE(failure.ok()) << "the failure was reported as the end of the rows";
    EXPECT_NE(failure.message().find("1242"), std::string::npos) << failure.message();
    EXPECT_GT(rows, buffer ? 1 : 0) << "the rows read ahead come before the failure";
    // Row 50000 is the one that can't be computed, so at most 49999 rows can come before the
    // failure.
    EXPECT_LT(rows, 50000);
    // The error is delivered once. Later calls see the end, so a caller that goes on reading
    // neither gets the error again nor waits for rows that will not come.
    auto after = RunNext(*cursor.value());
    EXPECT_TRUE(after.ok() && !after.value()) << "a failed cursor stays at its end";
    // The error belongs to the statement and not to the connection, so unlike an early close
    // outside a transaction it leaves the connection usable.
    EXPECT_FALSE(conn->Broken());
    EXPECT_EQ(One(*conn, "SELECT 'still usable'"), "still usable");
  }
  // Exec has no cursor to report through. If it returned after the first rows, an error further on
  // would go unnoticed, so it has to read to the end although it drops the rows.
  Status exec = RunExec(*conn, sql);
  EXPECT_NE(exec.message().find("1242"), std::string::npos) << "Exec reads its rows for failures";
}

// Sets the server's default net_write_timeout for the test's duration.
class GlobalWriteTimeout {
 public:
  // Reads the old value first and sets the new one only if that worked, so ok_ means both that the
  // timeout is in force and that there is something to restore. SET GLOBAL changes the default for
  // sessions opened later; existing ones keep theirs.
  GlobalWriteTimeout(Connection& conn, int seconds) : conn_(conn) {
    auto cursor = RunQuery(conn, "SELECT @@GLOBAL.net_write_timeout", {});
    if (cursor.ok() && RunNext(*cursor.value()).value()) {
      std::vector<Value> v;
      cursor.value()->Values(v);
      // Copied into a string of its own, since the cursor is closed next and the destructor needs
      // the value much later.
      old_ = std::string(v[0].text);
    }
    if (cursor.ok()) RunClose(*cursor.value());
    ok_ = !old_.empty() && RunExec(conn, "SET GLOBAL net_write_timeout = " + std::to_string(seconds)).ok();
  }
  ~GlobalWriteTimeout() {
    if (ok_) RunExec(conn_, "SET GLOBAL net_write_timeout = " + old_);
  }
  bool ok() const { return ok_; }

 private:
  // Held by reference and used in the destructor, so the connection must be declared before this
  // object and outlive it.
  Connection& conn_;
  std::string old_;
  bool ok_ = false;
};

TEST_F(MysqlDriverTest, AStalledReaderOutlivesTheServersWriteTimeout) {
  // Rows of 1 kB: far more than the socket buffers hold, so the server is
  // left blocked in a write while the reader pauses.
  const std::string sql = "SELECT seq, REPEAT('x', 1000) FROM seq_1_to_200000";
  // Reads one row, pauses, then reads on and returns the number of rows received. An error goes to
  // `failure`, which stays ok if the result ended normally, so the caller can check the count and
  // the reason for stopping separately.
  auto pauseThenCount = [&](Connection& conn, Status& failure) {
    auto cursor = RunQuery(conn, sql, {});
    EXPECT_TRUE(cursor.ok());
    if (!cursor.ok()) return 0;
    int rows = 0;
    EXPECT_TRUE(RunNext(*cursor.value()).value());
    ++rows;
    // Longer than both timeouts under test, 1 and 2 seconds, so the server's blocked write runs
    // out of time unless the session has a larger limit.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    while (true) {
      auto next = RunNext(*cursor.value());
      if (!next.ok()) {
        failure = next.status();
        break;
      }
      if (!next.value()) break;
      ++rows;
    }
    return rows;
  };

  // Control: a connection that asks for a 1-second timeout itself loses the
  // result, and learns it as an error.
  {
    auto shortLived = Connect("net_write_timeout=1");
    ASSERT_TRUE(shortLived);
    Status failure;
    int rows = pauseThenCount(*shortLived, failure);
    // Rows already in the buffers when the server gave up may still be delivered, so the count is
    // only bounded and not fixed.
    EXPECT_LT(rows, 200000);
    EXPECT_FALSE(failure.ok()) << "a result cut short must not look complete";
  }

  // With a 2-second server default, the driver's own setting carries the
  // stream through the pause.
  auto admin = Connect();
  ASSERT_TRUE(admin);
  // This has to come before the connection under test is opened, since a session takes its value
  // from the global default when it starts. The checks below would otherwise pass without testing
  // anything.
  GlobalWriteTimeout global(*admin, 2);
  ASSERT_TRUE(global.ok()) << "cannot set the server's net_write_timeout";
  auto conn = Connect();
  ASSERT_TRUE(conn);
  Status failure;
  EXPECT_EQ(pauseThenCount(*conn, failure), 200000);
  EXPECT_TRUE(failure.ok()) << failure.message();
}

TEST_F(MysqlDriverTest, ALostConnectionIsReportedByWhetherTheStatementWasSent) {
  auto killer = Connect();
  ASSERT_TRUE(killer);

  // Killed while idle: the next statement finds it dead before sending.
  auto idle = Connect();
  ASSERT_TRUE(idle);
  std::string idleId = One(*idle, "SELECT CONNECTION_ID()");
  MustExec(*killer, "KILL CONNECTION " + idleId);
  // KILL may return before the other session has ended. Without this wait the next statement could
  // still be sent on a live socket, which is the other case tested below.
  WaitUntilGone(*killer, idleId);
  Status lost = RunExec(*idle, "SELECT 1");
  EXPECT_EQ(lost.code(), Status::Code::kConnectionLost) << lost.message();
  EXPECT_TRUE(idle->Broken());
  EXPECT_FALSE(RunBegin(*idle).ok());

  // Killed while running a statement: it may have had effects, so it is an
  // ordinary error (never retried), and the connection is broken.
  auto busy = Connect();
  ASSERT_TRUE(busy);
  std::string busyId = One(*busy, "SELECT CONNECTION_ID()");
  // Waits until the process list shows the statement running, so that the kill can't hit the
  // connection while it is idle. If it never shows, the kill still happens at the deadline.
  // `killer` belongs to this thread until the join; the main thread must not use it meanwhile.
  std::thread kill([&] {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline &&
           One(*killer, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + busyId +
                            " AND INFO LIKE 'SELECT SLEEP%'") != "1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    RunExec(*killer, "KILL CONNECTION " + busyId);
  });
  Status during = RunExec(*busy, "SELECT SLEEP(60)");
  kill.join();
  EXPECT_EQ(during.code(), Status::Code::kError) << during.message();
  EXPECT_TRUE(busy->Broken());
}

TEST_F(MysqlDriverTest, ConnectionFailuresAreClear) {
  struct Case {
    std::string dsn;
    std::string mentions;
  };
  // Each string can be parsed, so making the driver succeeds and the failure comes from the
  // connect. The second case replaces everything before the '@' and keeps the real address. In the
  // last one a parameter the driver does not know is passed on as a session variable, and the
  // server's refusal has to reach the caller.
  const Case cases[] = {
      {"quorvel:quorvel-test@tcp(127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + ")/quorvel?timeout=10s",
       "Can't connect"},
      {"quorvel:wrong-password@" + dsn_.substr(dsn_.find('@') + 1), "Access denied"},
      {Dsn("tls=true"), "SSL"},
      {Dsn("no_such_variable=1"), "Unknown system variable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto driver = MakeDriver("mysql", c.dsn);
    ASSERT_TRUE(driver.ok()) << driver.status().message();
    auto conn = RunConnect(*driver.value());
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.status().message().find(c.mentions), std::string::npos) << conn.status().message();
  }
  // This string has neither a port nor a "/" after the address, and it is refused when the driver
  // is made, before any connect.
  auto unparsable = MakeDriver("mysql", "quorvel:quorvel-test@tcp(127.0.0.1)");
  EXPECT_FALSE(unparsable.ok());
}

TEST_F(MysqlDriverTest, ConnectionStringParametersReachTheSession) {
  // Session variables, numbers and words and quoted literals.
  auto conn = Connect("sql_mode=ANSI_QUOTES&group_concat_max_len=4321&time_zone=%27%2B02%3A00%27"
                      "&autocommit=off");
  ASSERT_TRUE(conn);
  // %27%2B02%3A00%27 decodes to '+02:00' with its quotes, and `off` reads back as 0. The last two
  // columns were not asked for in the string: 172800 seconds, which is 48 hours, and utf8mb4 are
  // what the driver sets by itself.
  EXPECT_EQ(All(*conn, "SELECT @@sql_mode, @@group_concat_max_len, @@time_zone, @@autocommit,"
                       " @@net_write_timeout, @@character_set_client"),
            (std::vector<Row>{{"ANSI_QUOTES", "4321", "+02:00", "0", "172800", "utf8mb4"}}));

  // A value is data: quotes in it cannot end the literal.
  auto driver = MakeDriver("mysql", Dsn("time_zone=x%27%2C%20SESSION%20sql_mode%3D%27ANSI"));
  // The value decodes to x', SESSION sql_mode='ANSI, which would close the literal and add a
  // second assignment if it were pasted in as it stands. It parses, so the refusal comes at the
  // connect.
  ASSERT_TRUE(driver.ok());
  auto injected = RunConnect(*driver.value());
  ASSERT_FALSE(injected.ok());
  // The server quotes the whole value as one time zone name, with the inner quote and the comma in
  // it. That shows it arrived as a single literal.
  EXPECT_NE(injected.status().message().find("Unknown or incorrect time zone: 'x', SESSION"),
            std::string::npos)
      << injected.status().message();

  // charset, an explicit net_write_timeout, the socket and the URL form.
  auto latin = Connect("charset=latin1&net_write_timeout=77");
  ASSERT_TRUE(latin);
  // A value given in the string wins over the driver's own default of 172800.
  EXPECT_EQ(All(*latin, "SELECT @@character_set_client, @@net_write_timeout"),
            (std::vector<Row>{{"latin1", "77"}}));

  std::string socket = testing::ServerSetting("MYSQL_SOCKET");
  std::string userPart = dsn_.substr(0, dsn_.find('@'));
  std::string hostPort = dsn_.substr(dsn_.find("tcp(") + 4, dsn_.find(')') - dsn_.find("tcp(") - 4);
  std::string port = hostPort.substr(hostPort.rfind(':') + 1);
  // A host name is resolved by the client library, which blocks: that
  // connect runs on the worker pool, the others wait on the socket.
  for (const std::string& other :
       {userPart + "@unix(" + socket + ")/quorvel", "mysql://" + userPart + "@" + hostPort + "/quorvel",
        userPart + "@tcp(localhost:" + port + ")/quorvel"}) {
    SCOPED_TRACE(other);
    auto d = MakeDriver("mysql", other);
    ASSERT_TRUE(d.ok()) << d.status().message();
    auto c = RunConnect(*d.value());
    ASSERT_TRUE(c.ok()) << c.status().message();
    EXPECT_EQ(One(*c.value(), "SELECT DATABASE()"), "quorvel");
  }
}


// Runs `sql` on `conn` and counts the outcome.
runtime::Task<void> CountedExec(Connection& conn, std::string sql, std::atomic<int>& done,
                                std::atomic<int>& failed) {
  // `sql` is taken by value so that the coroutine keeps its own copy: the text built at the call
  // is a temporary, long gone when the task resumes. The connection and the counters are
  // references and must outlive the task.
  Status status = co_await conn.Exec(sql);
  if (!status.ok()) {
    ADD_FAILURE() << status.message();
    ++failed;
  }
  // Counts failed statements too, so that a failure doesn't leave the test waiting for a total it
  // can't reach.
  ++done;
}

runtime::Task<void> Tick(std::atomic<bool>& ticked) {
  // The sleep suspends the task, so the flag is set only if the I/O thread both starts new work
  // and comes back later to resume it.
  co_await runtime::Sleep(std::chrono::milliseconds(5));
  ticked = true;
}

// Polls `condition` every 20 ms for up to a minute.
template <typename Condition>
bool Eventually(Condition condition) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look after the deadline, for a condition that came true during the final sleep.
  return condition();
}

TEST_F(MysqlDriverTest, StatementsWaitOnTheSocketNotOnAThread) {
  constexpr int kWaiters = 16;
  auto holder = Connect();
  auto watcher = Connect();
  ASSERT_TRUE(holder && watcher);
  std::string table = "mysql_lockwait_" + Pid();
  MustExec(*holder, "DROP TABLE IF EXISTS " + table);
  MustExec(*holder, "CREATE TABLE " + table + " (id INT PRIMARY KEY, n INT) ENGINE=InnoDB");
  MustExec(*holder, "INSERT INTO " + table + " VALUES (1, 0)");
  std::vector<std::unique_ptr<Connection>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // The lock wait must outlast the minute that Eventually() may take; otherwise a slow machine
    // could see the server give up on the updates before the holder commits.
    waiters.push_back(Connect("innodb_lock_wait_timeout=120"));
    ASSERT_TRUE(waiters.back());
  }
  ASSERT_TRUE(RunBegin(*holder).ok());
  // The uncommitted update holds the lock on the only row, so the same UPDATE from any other
  // session waits until the holder commits.
  MustExec(*holder, "UPDATE " + table + " SET n = n + 1 WHERE id = 1");

  // Every waiter's statement runs on one I/O thread and blocks on the lock.
  size_t threadsBefore = runtime::WorkerPool::Shared().Threads();
  auto io = std::make_shared<boost::asio::io_context>(1);
  runtime::Home home{io.get(), io};
  std::atomic<int> done{0}, failed{0};
  std::atomic<bool> ticked{false};
  // The tasks are started from a handler, so they begin on the context's own thread once run() is
  // called. What the handler captures by reference has to stay alive until that thread is joined.
  boost::asio::post(*io, [&] {
    for (auto& w : waiters) {
      runtime::Start(home, CountedExec(*w, "UPDATE " + table + " SET n = n + 1 WHERE id = 1", done, failed));
    }
  });
  // Without the guard run() could return as soon as it found no work left, and the tick posted
  // later would not run.
  auto work = boost::asio::make_work_guard(*io);
  std::thread ioThread([&] { io->run(); });
  // All 16 updates listed at once means that all were sent while none had finished. Had the first
  // one blocked the only I/O thread, the count would stay at 1. The watcher's own query begins
  // with SELECT and doesn't count itself.
  EXPECT_TRUE(Eventually([&] {
    return One(*watcher, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE " +
                             table + " %'") == std::to_string(kWaiters);
  })) << "the statements did not all reach the server";
  // Meanwhile the I/O thread is free for other work, and no thread was
  // started to wait for the statements.
  boost::asio::post(*io, [&] { runtime::Start(home, Tick(ticked)); });
  EXPECT_TRUE(Eventually([&] { return ticked.load(); })) << "the I/O thread is blocked";
  // The pool's size is compared with that before the statements, because the pool is shared and
  // earlier connects may already have started threads in it.
  EXPECT_LE(runtime::WorkerPool::Shared().Threads(), threadsBefore);
  EXPECT_EQ(done.load(), 0);

  ASSERT_TRUE(RunCommit(*holder).ok());
  EXPECT_TRUE(Eventually([&] { return done.load() == kWaiters; }));
  // Gives up the guard so that run() can return when the remaining handlers are done; joining
  // first would wait without end.
  work.reset();
  ioThread.join();
  EXPECT_EQ(failed.load(), 0);
  // The holder's own increment plus one for each waiter: 1 + 16 = 17. Each update must have read
  // the value its predecessor committed.
  EXPECT_EQ(One(*holder, "SELECT n FROM " + table), std::to_string(kWaiters + 1));
  MustExec(*holder, "DROP TABLE " + table);
}

TEST_F(MysqlDriverTest, TimeOutsOfTheConnectionStringStillApply) {
  // A port whose connections the kernel accepts but nobody greets.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // `addr` was zeroed, so the port is 0 and the kernel picks a free one; getsockname below then
  // tells which.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string silent = "quorvel:x@tcp(127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ")/quorvel";

  struct Case {
    std::string what;
    std::string dsn;
    std::string sql;  // empty: the connect itself must time out
  };
  // Each limit is 1 second. The statement sleeps 8, beyond the 6 seconds allowed below, so it
  // can't pass by simply finishing.
  const Case cases[] = {
      {"connect, waiting for the greeting", silent + "?timeout=1s", ""},
      {"read, waiting for a slow statement", Dsn("readTimeout=1s"), "SELECT SLEEP(8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto driver = MakeDriver("mysql", c.dsn);
    ASSERT_TRUE(driver.ok()) << driver.status().message();
    auto start = Clock::now();
    auto conn = RunConnect(*driver.value());
    Status failure;
    if (c.sql.empty()) {
      ASSERT_FALSE(conn.ok());
      failure = conn.status();
    } else {
      ASSERT_TRUE(conn.ok()) << conn.status().message();
      // Started again, so that the time spent connecting doesn't count towards the read time-out.
      start = Clock::now();
      failure = RunExec(*conn.value(), c.sql);
      // The reply to the statement may still arrive later and would be taken for the answer to the
      // next one, so the connection can't be used again.
      EXPECT_TRUE(conn.value()->Broken());
    }
    auto took = Clock::now() - start;
    EXPECT_FALSE(failure.ok());
    EXPECT_NE(failure.message().find("Error 2013 (HY000): Lost connection"), std::string::npos)
        << failure.message();
    // The lower bound shows that the wait was ended by the time-out and not by an immediate
    // refusal; the 100 ms below one second allow for coarse timers.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(6)) << "the time-out did not end the wait";
  }
  close(listener);
}

TEST_F(MysqlDriverTest, MakeReusableRestoresTheSessionOnlyWhenNeeded) {
  std::string table = "mysql_reuse_" + Pid();
  {
    auto setup = Connect();
    ASSERT_TRUE(setup);
    MustExec(*setup, "DROP TABLE IF EXISTS " + table);
    MustExec(*setup, "CREATE TABLE " + table + " (n INT) ENGINE=InnoDB");
  }
  auto other = Connect();
  ASSERT_TRUE(other);
  // QUESTIONS counts the statements this session has sent, which makes a round trip that
  // MakeReusable should have avoided visible from outside.
  const std::string questions =
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'QUESTIONS'";
  const std::string settings = "SELECT @@autocommit, @@time_zone, DATABASE(), @u, @@net_write_timeout";

  struct Case {
    std::string what;
    std::string params;              // of the connection string
    std::vector<std::string> dirty;  // run before MakeReusable; "BEGIN" is Begin()
    bool roundTrip;                  // MakeReusable must talk to the server
    Row after;                       // `settings` afterwards
  };
  const std::string insert = "INSERT INTO " + table + " VALUES (1)";
  // In the clean case @u is still 5 afterwards: a user variable alone doesn't call for a restore,
  // so it survives. In "settings changed" it was set too but ends as NULL, because there the
  // session was reset. The wanted values are those of the connection string and not the server's
  // defaults, hence autocommit 0 and "+02:00" where the string asks for them.
  const Case cases[] = {
      {"clean", "", {"SELECT 1", "SET @u = 5"}, false, {"1", "SYSTEM", "quorvel", "5", "172800"}},
      {"transaction of Begin()", "", {"BEGIN", insert}, true, {"1", "SYSTEM", "quorvel", std::nullopt, "172800"}},
      {"transaction of SQL", "", {"START TRANSACTION", insert}, true,
       {"1", "SYSTEM", "quorvel", std::nullopt, "172800"}},
      {"autocommit off", "", {"SET autocommit = 0", insert}, true,
       {"1", "SYSTEM", "quorvel", std::nullopt, "172800"}},
      {"settings changed", "time_zone=%27%2B02%3A00%27",
       {"SET time_zone = '+05:00'", "USE mysql", "SET @u = 5", "SET net_write_timeout = 30"}, true,
       {"1", "+02:00", "quorvel", std::nullopt, "172800"}},
      {"autocommit off from the connection string, clean", "autocommit=0", {"SELECT 1"}, false,
       {"0", "SYSTEM", "quorvel", std::nullopt, "172800"}},
      {"autocommit off from the connection string, turned on", "autocommit=0", {"SET autocommit = 1"}, true, {"0", "SYSTEM", "quorvel", std::nullopt, "172800"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, so that nothing one case changed can hide or cause a restore
    // in the next.
    auto conn = Connect(c.params);
    ASSERT_TRUE(conn);
    for (const std::string& sql : c.dirty) {
      if (sql == "BEGIN") {
        ASSERT_TRUE(RunBegin(*conn).ok());
      } else {
        MustExec(*conn, sql);
      }
    }
    // The count goes up by one for the statement that reads it, unless
    // MakeReusable ran statements too (or reset the session, and the count).
    long before = std::stol(One(*conn, questions));
    EXPECT_TRUE(RunMakeReusable(*conn));
    long after = std::stol(One(*conn, questions));
    // If the first reading is 7 and nothing ran in between, the second is 8 and the sides agree
    // that there was no round trip. Any other number means that statements ran or that the counter
    // started again.
    EXPECT_EQ(after != before + 1, c.roundTrip) << before << " -> " << after;
    EXPECT_EQ(conn->Transaction(), TxState::kNone);
    EXPECT_EQ(All(*conn, settings), (std::vector<Row>{c.after}));
    // Nothing of the dirty work was committed.
    EXPECT_EQ(One(*other, "SELECT COUNT(*) FROM " + table), "0");
    // Reusable again at once, without a round trip.
    before = std::stol(One(*conn, questions));
    EXPECT_TRUE(RunMakeReusable(*conn));
    EXPECT_EQ(std::stol(One(*conn, questions)), before + 1);
  }

  // What cannot be made reusable: a result still streaming, a broken
  // connection, and a default database chosen where the connection string
  // chose none (there is no way back to none).
  {
    auto conn = Connect();
    ASSERT_TRUE(conn);
    auto cursor = RunQuery(*conn, kHugeQuery, {});
    ASSERT_TRUE(cursor.ok());
    ASSERT_TRUE(RunNext(*cursor.value()).value());
    // The rest of the result is still on its way, and handing the connection on would give those
    // rows to the next user. MakeReusable refuses without ending the result, so it is closed
    // separately below.
    EXPECT_FALSE(RunMakeReusable(*conn));
    RunClose(*cursor.value());
    EXPECT_TRUE(conn->Broken());
    EXPECT_FALSE(RunMakeReusable(*conn));
  }
  {
    // Cuts after the last slash and keeps it, so ")/quorvel" becomes ")/", a valid string that
    // names no database.
    std::string noDatabase = dsn_.substr(0, dsn_.rfind('/') + 1);
    auto driver = MakeDriver("mysql", noDatabase);
    ASSERT_TRUE(driver.ok()) << driver.status().message();
    auto conn = RunConnect(*driver.value());
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    // A changed time zone can be restored, so the first call succeeds. This shows that the refusal
    // below comes from USE and not from the missing database name alone.
    MustExec(*conn.value(), "SET time_zone = '+05:00'");
    EXPECT_TRUE(RunMakeReusable(*conn.value()));
    MustExec(*conn.value(), "USE quorvel");
    EXPECT_FALSE(RunMakeReusable(*conn.value()));
  }
  MustExec(*other, "DROP TABLE " + table);
}

}  // namespace
}  // namespace quorvel::db::driver
