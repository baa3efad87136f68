// The operation handlers called directly, on an SQLite database file: the
// paths a client over HTTP can hardly reach (a session gone while its Login
// was opening the database, a session whose Login has not finished yet), and
// the resource rules around Logout and BeginTrans.
#include "service/handlers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/globals.hpp"
#include "session/session.hpp"
#include "support/log_capture.hpp"
#include "support/rows.hpp"
#include "support/scratch_dir.hpp"

namespace quorvel::service {
namespace {

using config::Globals;

// Test bodies are ordinary functions that cannot co_await, so this drives a handler's task to its
// end and hands back its result.
template <typename T>
T Await(runtime::Task<T> task) {
  return runtime::RunSync(std::move(task));
}

class HandlersTest : public ::testing::Test {
 protected:
  // The handlers take their settings from the process-wide Globals. The old values are saved
  // before anything is changed and put back in TearDown; otherwise a test that sets another DBType
  // would affect the tests after it.
  void SetUp() override {
    saved_ = Globals;
    Globals.DBType = "sqlite";
    Globals.ConnStr = dir_.File("handlers.db");
    Globals.AuthTableName.clear();
    Globals.LowerCaseCol = true;
    Globals.MaxRows = 0;
  }
  void TearDown() override { Globals = saved_; }

  // A logged-in session's id.
  std::string LoggedIn() {
    // The record has to exist before LoginFunc runs, because Login stores the database handle in
    // it; with an unknown id Login reports failure.
    auto [id, record] = session::GetNewSessionID();
    StatusOr<soap::LoginResponse> r = Await(LoginFunc(soap::Login{"", "u", "p"}, id));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r.ok() && r.value().LoginResult->result);
    return id;
  }

  // Expects the handler to answer with an OK status. A refused statement is still such an answer:
  // it shows as a false result with its reason in LastErrorText.
  static soap::Result Exec(const std::string& id, const std::string& sql) {
    return *Await(ExecuteFunc(soap::Execute{sql}, id)).value().ExecuteResult;
  }

  // Absent Rows count as 0, so the EXPECT is what tells a failed query from an empty table.
  static size_t CountRows(const std::string& id, const std::string& sql) {
    soap::QueryRowsResult r = *Await(QueryRowsFunc(soap::QueryRows{sql, 0}, id)).value().QueryRowsResult;
    EXPECT_TRUE(r.result) << r.LastErrorText;
    return r.Rows ? testing::RowsOf(*r.Rows).size() : 0;
  }

  testing::ScratchDir dir_;
  testing::LogCapture log_;
  config::Settings saved_;
};

TEST_F(HandlersTest, LoginThatCannotOpenTheDatabaseRemovesTheSession) {
  // Overrides the driver chosen in SetUp, so opening fails after the session record has been
  // created; that record must be gone afterwards.
  Globals.DBType = "no-such-driver";
  auto [id, record] = session::GetNewSessionID();
  StatusOr<soap::LoginResponse> r = Await(LoginFunc(soap::Login{"", "u", "p"}, id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(session::LookupSession(id), nullptr);
  // Compares only the first 20 characters of the error, so the log line need not carry the whole
  // message.
  EXPECT_TRUE(log_.Contains("database connect fail " + r.status().message().substr(0, 20)));
}

TEST_F(HandlersTest, LoginWhoseSessionWentMeanwhileSaysSo) {
  // An id that was never registered looks to Login like a session removed while the database was
  // opening. The database does open here, so the answer is an OK status with a false result,
  // unlike the failed open above.
  StatusOr<soap::LoginResponse> r = Await(LoginFunc(soap::Login{"", "u", "p"}, "gone-already"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().LoginResult->result);
  EXPECT_EQ(r.value().LoginResult->LastErrorText, "fail to set db to session gone-already");
}

TEST_F(HandlersTest, SessionWithoutAHandleYetIsNotUsed) {
  // Login has created the record but not yet stored the handle.
  auto [id, record] = session::GetNewSessionID();
  EXPECT_EQ(Exec(id, "SELECT 1").LastErrorText, "session map broken");
  EXPECT_EQ(Await(EndQueryFunc({}, id)).value().EndQueryResult->LastErrorText, "session broken");
  EXPECT_EQ(Await(BeginTransFunc({}, id)).value().BeginTransResult->LastErrorText, "session map broken");
  // No Login finished, so no Logout follows; the test removes the record itself.
  session::RemoveSession(id);
}

TEST_F(HandlersTest, LogoutRollsBackAndReleasesTheSession) {
  std::string a = LoggedIn();
  ASSERT_TRUE(Exec(a, "CREATE TABLE t (n INTEGER)").result);
  ASSERT_TRUE(Await(BeginTransFunc({}, a)).value().BeginTransResult->result);
  ASSERT_TRUE(Exec(a, "INSERT INTO t VALUES (1)").result);
  // The query is left without an EndQuery, so Logout meets an open result as well as an open
  // transaction.
  ASSERT_TRUE(Await(QueryFunc(soap::Query{"SELECT n FROM t"}, a)).value().QueryResult->result);
  ASSERT_TRUE(Await(LogoutFunc({}, a)).value().LogoutResult->result);
  EXPECT_EQ(session::LookupSession(a), nullptr);
  EXPECT_TRUE(log_.Contains("session " + a + " deleted"));

  // The insert was rolled back, and its lock let go: another session writes.
  std::string b = LoggedIn();
  // The table is still there because it was created before BeginTrans; only the insert belonged to
  // the transaction.
  EXPECT_EQ(CountRows(b, "SELECT n FROM t"), 0u);
  // SQLite allows one writer at a time, so this insert would fail if the first session's
  // transaction still held its lock.
  EXPECT_TRUE(Exec(b, "INSERT INTO t VALUES (2)").result);
  ASSERT_TRUE(Await(LogoutFunc({}, b)).value().LogoutResult->result);
}

TEST_F(HandlersTest, SecondBeginTransRollsBackTheFirst) {
  std::string a = LoggedIn();
  ASSERT_TRUE(Exec(a, "CREATE TABLE t (n INTEGER)").result);
  ASSERT_TRUE(Await(BeginTransFunc({}, a)).value().BeginTransResult->result);
  ASSERT_TRUE(Exec(a, "INSERT INTO t VALUES (1)").result);
  // Drops row 1 and starts afresh, so the commit keeps only row 2. Had this call committed the
  // first transaction, or simply carried on with it, the query below would find two rows.
  ASSERT_TRUE(Await(BeginTransFunc({}, a)).value().BeginTransResult->result);
  ASSERT_TRUE(Exec(a, "INSERT INTO t VALUES (2)").result);
  ASSERT_TRUE(Await(CommitTransFunc({}, a)).value().CommitTransResult->result);
  soap::QueryRowsResult rows = *Await(QueryRowsFunc(soap::QueryRows{"SELECT n FROM t", 0}, a)).value().QueryRowsResult;
  std::vector<soap::ArrayOfCol> got = testing::RowsOf(*rows.Rows);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Col[0].Value, "2");
  // The earlier commit left no transaction behind, so a second one is refused.
  EXPECT_EQ(Await(CommitTransFunc({}, a)).value().CommitTransResult->LastErrorText, "transaction not started");
  Await(LogoutFunc({}, a));
}

}  // namespace
}  // namespace quorvel::service
