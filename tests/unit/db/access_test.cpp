// The five operations on SQLite: what OpenDatabase logs and returns, and how
// row reading fails (a value without text, a query that breaks off).
#include "db/access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/globals.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"
#include "sqlite_fixture.hpp"

namespace quorvel::db {
namespace {

using config::Globals;
using runtime::RunSync;
using testing::TempDir;
using testing::Watch;
using testing::WatchedDriver;

// Sends the log to a file for the life of the object; Lines() reads it back
// without the date and time prefix.
class CapturedLog {
 public:
  // O_TRUNC empties the file, so cases that reuse one path each start with no old lines. The
  // descriptor in use before is kept for the destructor to put back.
  explicit CapturedLog(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    previous_ = log::SetFd(fd_);
  }
  // The log goes back to its earlier descriptor before this one is closed, so it is never left
  // pointing at a closed one.
  ~CapturedLog() {
    log::SetFd(previous_);
    ::close(fd_);
  }
  // Opens the file by path on a stream of its own, so it can be called while the capture is still
  // running.
  std::vector<std::string> Messages() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> out;
    std::string text = all.str();
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      // For a last line without a newline, end is npos; npos - start still exceeds what is left,
      // so substr takes the rest and the next start ends the loop.
      std::string line = text.substr(start, end - start);
      // A line of 20 characters or fewer is kept whole, so a bare prefix shows up as an unexpected
      // message.
      out.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

 private:
  std::string path_;
  int fd_;
  int previous_;
};

// The tests change process-wide settings, so SetUp assigns them anew before each test; a test that
// needs other values sets them itself.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Globals.DBType = "sqlite";
    Globals.AuthTableName.clear();
    Globals.LowerCaseCol = false;
    Globals.MaxRows = 0;
    connStr_ = dir_.File("test.db");
    // This handle is local to SetUp. The table lives on in the file, where the handles each test
    // makes from connStr_ find it.
    auto db = NewHandle("sqlite", connStr_);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(RunSync((*db)->Exec("CREATE TABLE users (uid TEXT, pwd TEXT);"
                                    "INSERT INTO users VALUES ('alice', 'pw'), ('nobody', NULL)"))
                    .ok());
  }

  TempDir dir_;
  std::string connStr_;
};

TEST_F(AccessTest, OpenDatabaseLogsEachFailureAsItIsKnown) {
  // The cases differ in how far the login gets: a wrong password (case counts), no such user, a
  // NULL password that fails even against an empty one, a missing table, and a driver name that is
  // refused although no table is set. Returned and logged texts are listed apart because they
  // differ, if only by the final newline.
  const struct {
    std::string dbType, table, uid, pwd;
    std::string returned;  // "" = success
    std::string logged;    // "" = nothing
  } cases[] = {
      {"sqlite", "users", "alice", "pw", "", ""},
      {"sqlite", "users", "alice", "PW", "auth to users faild.\n", "auth to users faild."},
      {"sqlite", "users", "bob", "pw", "fetch to users faild.\n", "fetch to users faild."},
      {"sqlite", "users", "nobody", "", "scan to users faild.\n", "scan to users faild."},
      {"sqlite", "missing", "alice", "pw", "no such table: missing", "query to missing faild."},
      {"nosuch", "", "alice", "pw", "unknown driver \"nosuch\" (known: postgres, mysql, mssql, sqlserver, oracle, sqlite, odbc)",
       "datbase open failed unknown driver \"nosuch\" (known: postgres, mysql, mssql, sqlserver, oracle, sqlite, "
       "odbc) db type = nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dbType + " " + c.table + " " + c.uid);
    Globals.DBType = c.dbType;
    Globals.AuthTableName = c.table;
    soap::Login login;
    login.Uid = c.uid;
    login.Pwd = c.pwd;
    std::vector<std::string> messages;
    {
      CapturedLog log(dir_.File("log.txt"));
      auto handle = RunSync(OpenDatabase(connStr_, login));
      EXPECT_EQ(handle.ok() ? "" : handle.status().message(), c.returned);
      // Read inside the block, while the capture is alive; the comparison below runs after the log
      // has been restored.
      messages = log.Messages();
    }
    // An empty `logged` demands no lines at all, and otherwise exactly one, so an extra message
    // fails the case too.
    EXPECT_EQ(messages, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
}

TEST_F(AccessTest, WithoutAnAuthenticationTableNothingIsContactedAtLogin) {
  // SetUp left AuthTableName empty. SQLite does not create directories, so this path cannot be
  // opened, and success here means no one tried.
  auto handle = RunSync(OpenDatabase(dir_.File("no/such/dir/x.db"), soap::Login{}));
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  // The failure shows at the first statement instead.
  EXPECT_FALSE(RunSync(ExecuteSql(**handle, nullptr, "SELECT 1")).ok());
}

TEST_F(AccessTest, AValueWithoutTextFailsTheRowWithItsColumn) {
  // The driver shares this object with the test, so changing unsupportedColumn later affects reads
  // on a cursor already open.
  auto watch = std::make_shared<Watch>();
  watch->unsupportedColumn = "shape";
  auto handle = NewHandle(std::make_shared<ConnectionPool>(
      std::make_shared<WatchedDriver>(driver::MakeSqliteDriver(connStr_).value(), watch), PoolSettings{}));
  const std::string sql = "SELECT uid, 'x' AS shape FROM users ORDER BY uid";
  // Columns count from zero: uid is 0, shape is 1.
  const std::string error = "column 1 (\"shape\"): its type has no text form";

  auto one = RunSync(QueryAndFetchOne(*handle, nullptr, sql));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.status().message(), error);
  auto all = RunSync(QueryAndFetchAll(*handle, nullptr, sql));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.status().message(), error);
  std::string encoded;
  EXPECT_EQ(RunSync(QueryAndFetchAllEncoded(*handle, nullptr, sql, encoded)).message(), error);
  EXPECT_EQ(encoded, "");

  // Clearing the name lets the first row through; setting it again makes the second row fail in
  // FetchOne, on the same cursor.
  watch->unsupportedColumn.clear();
  auto first = RunSync(QueryAndFetchOne(*handle, nullptr, sql));
  ASSERT_TRUE(first.ok() && first->has_value());
  watch->unsupportedColumn = "shape";
  auto next = RunSync(FetchOne(*(**first).cursor));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.status().message(), error);
}

TEST_F(AccessTest, RowsCarryMappedNamesAndTexts) {
  auto handle = NewHandle("sqlite", connStr_);
  ASSERT_TRUE(handle.ok());
  const std::string sql = "SELECT uid AS User_Id, pwd, 1e6 AS Big FROM users ORDER BY uid";
  // One handle serves both passes, so the flag has to be honoured at query time, not when the
  // handle is made.
  for (bool lower : {false, true}) {
    Globals.LowerCaseCol = lower;
    auto all = RunSync(QueryAndFetchAll(**handle, nullptr, sql));
    ASSERT_TRUE(all.ok()) << all.status().message();
    ASSERT_EQ(all->ArrayOfCol.size(), 2u);
    // Ordered by uid, index 1 is "nobody", whose NULL pwd must arrive as an empty text.
    const soap::ArrayOfCol& second = all->ArrayOfCol[1];
    ASSERT_EQ(second.Col.size(), 3u);
    EXPECT_EQ(second.Col[0].Name, lower ? "user_id" : "USER_ID");
    EXPECT_EQ(second.Col[0].Value, "nobody");
    EXPECT_EQ(second.Col[1].Name, lower ? "pwd" : "PWD");
    EXPECT_EQ(second.Col[1].Value, "");
    EXPECT_EQ(second.Col[2].Name, lower ? "big" : "BIG");
    // SQLite's own text for this value would be 1000000.0, so this pins the form used here.
    EXPECT_EQ(second.Col[2].Value, "1e+06");
  }
}

TEST_F(AccessTest, QueryBreakingOffMidwayIsReportedWithNoRows) {
  auto handle = NewHandle("sqlite", connStr_);
  ASSERT_TRUE(handle.ok());
  // g counts from 1 to 1000. At n = 500 abs() gets the smallest 64-bit integer, whose absolute
  // value does not fit, so SQLite fails after 499 good rows.
  const std::string sql =
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000) "
      "SELECT abs(CASE WHEN n = 500 THEN -9223372036854775807 - 1 ELSE n END) AS v FROM g";
  // 0 sets no limit and 600 lies beyond the failure, so both reads run into row 500.
  for (int64_t maxRows : {0, 600}) {
    Globals.MaxRows = maxRows;
    auto all = RunSync(QueryAndFetchAll(**handle, nullptr, sql));
    ASSERT_FALSE(all.ok()) << maxRows;
    EXPECT_EQ(all.status().message(), "integer overflow");
    std::string encoded;
    EXPECT_EQ(RunSync(QueryAndFetchAllEncoded(**handle, nullptr, sql, encoded)).message(), "integer overflow");
    EXPECT_EQ(encoded, "") << "rows before the failure were kept";
  }
  // A limit reached before the failure ends the read cleanly.
  Globals.MaxRows = 499;
  // Success shows that the read stops at row 499 without asking for the next one, which would
  // fail.
  auto limited = RunSync(QueryAndFetchAll(**handle, nullptr, sql));
  ASSERT_TRUE(limited.ok()) << limited.status().message();
  EXPECT_EQ(limited->ArrayOfCol.size(), 499u);
  std::string encoded;
  Status status = RunSync(QueryAndFetchAllEncoded(**handle, nullptr, sql, encoded));
  ASSERT_TRUE(status.ok()) << status.message();
  size_t rowCount = 0;
  // Closing tags contain a slash and do not match, so this counts one per row.
  for (size_t at = encoded.find("<ArrayOfCol>"); at != std::string::npos; at = encoded.find("<ArrayOfCol>", at + 1)) {
    ++rowCount;
  }
  EXPECT_EQ(rowCount, 499u);
  EXPECT_NE(encoded.find("<ArrayOfCol><Col><name>V</name><value>499</value></Col></ArrayOfCol>"), std::string::npos);

  // MaxRows is still 499, yet reading row by row goes on to the failure instead of ending at the
  // limit.
  auto first = RunSync(QueryAndFetchOne(**handle, nullptr, sql));
  ASSERT_TRUE(first.ok() && first->has_value());
  // Starts at 1 because QueryAndFetchOne has already delivered the first row.
  int rows = 1;
  StatusOr<std::optional<soap::ArrayOfCol>> next = std::optional<soap::ArrayOfCol>();
  while ((next = RunSync(FetchOne(*(**first).cursor))).ok() && next->has_value()) ++rows;
  EXPECT_EQ(rows, 499);
  // The loop stops on an error or on an empty result; this tells the two apart.
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.status().message(), "integer overflow");
  // After the failure the cursor is at its end.
  auto after = RunSync(FetchOne(*(**first).cursor));
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace quorvel::db
