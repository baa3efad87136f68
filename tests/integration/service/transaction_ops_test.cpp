// BeginTrans, CommitTrans and RollbackTrans end to end: the transaction
// state table, what a transaction does to the session's cursor, and the
// failures of begin and commit.
#include <gtest/gtest.h>

#include "db/access.hpp"
#include "integration/service/service_fixture.hpp"

namespace quorvel::service_test {
namespace {

using namespace std::chrono_literals;
using testing::QueryReply;
using testing::QueryRowsReply;
using testing::ResultReply;
using testing::Row;
using Table2 = std::vector<std::vector<std::string>>;

// Plays transactions through logged-in sessions, compares each reply whole, and then uses the
// test's own handle to see what was really committed. Requests that would block on a lock left
// behind run on a second thread and are collected with Await, which limits the wait. For the
// failure cases the same failure is first provoked directly through the database layer, and its
// message becomes the expected reply. A server has to be started before LoggedIn(). The text here
// is the reply to a commit or rollback in a session that has no open transaction.
const std::string kNotStarted = "transaction not started";

class TransactionOps : public ServiceTestP {};

TEST_P(TransactionOps, EndingWithoutATransaction) {
  ASSERT_TRUE(StartServer());
  auto client = LoggedIn();
  // All steps share one session. A refused commit or rollback must not stop a later BeginTrans,
  // and either way of ending a transaction must clear the state, which the repeated call after
  // each of them shows.
  RunSteps(*client, {
                        {Op::kCommitTrans, "", ResultReply("CommitTrans", false, kNotStarted)},
                        {Op::kRollbackTrans, "", ResultReply("RollbackTrans", false, kNotStarted)},
                        {Op::kBeginTrans, "", Done("BeginTrans")},
                        {Op::kRollbackTrans, "", Done("RollbackTrans")},
                        {Op::kRollbackTrans, "", ResultReply("RollbackTrans", false, kNotStarted)},
                        {Op::kBeginTrans, "", Done("BeginTrans")},
                        {Op::kCommitTrans, "", Done("CommitTrans")},
                        {Op::kCommitTrans, "", ResultReply("CommitTrans", false, kNotStarted)},
                    });
}

TEST_P(TransactionOps, RollbackUndoesAndCommitKeeps) {
  // Starts empty, so each row seen later was written by the session.
  std::string table = NumberTable("txn", 0);
  ASSERT_TRUE(StartServer());
  auto client = LoggedIn();
  const std::string rows = "SELECT n, s FROM " + table + " ORDER BY n";

  ASSERT_EQ(client->BeginTrans(), Done("BeginTrans"));
  EXPECT_EQ(client->Execute("INSERT INTO " + table + " (n, s) VALUES (1, 's1')"), Done("Execute"));
  // Statements of the session run inside its transaction ...
  EXPECT_EQ(client->QueryRows(rows), QueryRowsReply(true, "", NumberRows(1, 1)));
  EXPECT_EQ(client->Query(rows), QueryRow(1));
  // Reads the cursor to its end before the rollback, so this case does not depend on what a
  // rollback does to an open cursor.
  EXPECT_EQ(client->Fetch(), FetchEnd());
  // ... and nobody else sees them before the commit.
  EXPECT_EQ(Count(table), "0");
  EXPECT_EQ(client->RollbackTrans(), Done("RollbackTrans"));
  EXPECT_EQ(client->QueryRows(rows), QueryRowsReply(true, "", std::vector<Row>{}));
  EXPECT_EQ(Count(table), "0");

  // A second transaction in the same session shows that the rollback left it usable. It inserts 2
  // instead of 1, so a row that survived the rollback would show up beside it after the commit.
  ASSERT_EQ(client->BeginTrans(), Done("BeginTrans"));
  EXPECT_EQ(client->Execute("INSERT INTO " + table + " (n, s) VALUES (2, 's2')"), Done("Execute"));
  EXPECT_EQ(client->CommitTrans(), Done("CommitTrans"));
  EXPECT_EQ(Values(rows), (Table2{{"2", "s2"}}));
  auto other = LoggedIn();
  // A new session sees the row as well, so it is not just visible to the one that wrote it.
  EXPECT_EQ(other->QueryRows(rows), QueryRowsReply(true, "", NumberRows(2, 2)));
}

// A second BeginTrans drops the first transaction: its work is never
// committed, and it holds no locks afterwards.
TEST_P(TransactionOps, SecondBeginTransCommitsOnlyTheSecond) {
  std::string table = NumberTable("twice", 2);
  ASSERT_TRUE(StartServer());
  auto client = LoggedIn();
  ASSERT_EQ(client->BeginTrans(), Done("BeginTrans"));
  ASSERT_EQ(client->Execute("UPDATE " + table + " SET s = 'first' WHERE n = 1"), Done("Execute"));

  // Were the first transaction left open, these would wait on its locks.
  auto rest = std::async(std::launch::async, [&] {
    // The future carries one string, so the four replies are joined in the order of the calls.
    // Only this thread uses `client` until Await has returned.
    std::string out = client->BeginTrans();
    out += client->Execute("UPDATE " + table + " SET s = 'second' WHERE n = 2");
    out += client->Execute("INSERT INTO " + table + " (n, s) VALUES (3, 'second')");
    out += client->CommitTrans();
    return out;
  });
  EXPECT_EQ(Await(rest, 30s), Done("BeginTrans") + Done("Execute") + Done("Execute") + Done("CommitTrans"));
  // BeginTrans does not nest: after two begins and one commit nothing is left to commit.
  EXPECT_EQ(client->CommitTrans(), ResultReply("CommitTrans", false, kNotStarted));
  // Row 1 is back at "s1" because its update belonged to the dropped transaction; rows 2 and 3
  // come from the second one.
  EXPECT_EQ(Values("SELECT n, s FROM " + table + " ORDER BY n"),
            (Table2{{"1", "s1"}, {"2", "second"}, {"3", "second"}}));

  auto other = LoggedIn();
  auto write = std::async(std::launch::async, [&] {
    // Writes the very row that the dropped transaction had updated, from another session, so a
    // lock still held would make it wait.
    return other->Execute("UPDATE " + table + " SET s = 'other' WHERE n = 1");
  });
  EXPECT_EQ(Await(write, 30s), Done("Execute")) << "the row the dropped transaction changed is free";
}

// What ending a transaction does to the session's cursor.
TEST_P(TransactionOps, CursorAcrossTransactionEnds) {
  std::string table = NumberTable("txcursor", 3);
  ASSERT_TRUE(StartServer());
  const std::string all = "SELECT n, s FROM " + table + " ORDER BY n";
  // A cursor belongs to the transaction it was opened in. When that transaction ends by commit,
  // rollback or a second BeginTrans, the cursor moves to its end but is not removed: Fetch answers
  // FetchEnd, and FetchFault comes only after EndQuery. A cursor opened outside keeps its place:
  // with row 1 read before BeginTrans, row 2 comes inside the transaction and row 3 after the
  // commit. Other statements do not move it either.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } scenarios[] = {
      {"a cursor opened in the transaction ends with its commit",
       {{Op::kBeginTrans, "", Done("BeginTrans")},
        {Op::kQuery, all, QueryRow(1)},
        {Op::kCommitTrans, "", Done("CommitTrans")},
        {Op::kFetch, "", FetchEnd()},
        {Op::kFetch, "", FetchEnd()},
        {Op::kEndQuery, "", Done("EndQuery")},
        {Op::kFetch, "", FetchFault()}}},
      {"a cursor opened in the transaction ends with its rollback",
       {{Op::kBeginTrans, "", Done("BeginTrans")},
        {Op::kQuery, all, QueryRow(1)},
        {Op::kFetch, "", FetchRow(2)},
        {Op::kRollbackTrans, "", Done("RollbackTrans")},
        {Op::kFetch, "", FetchEnd()}}},
      {"a cursor opened before the transaction goes on",
       {{Op::kQuery, all, QueryRow(1)},
        {Op::kBeginTrans, "", Done("BeginTrans")},
        {Op::kFetch, "", FetchRow(2)},
        {Op::kCommitTrans, "", Done("CommitTrans")},
        {Op::kFetch, "", FetchRow(3)},
        {Op::kFetch, "", FetchEnd()}}},
      {"a statement inside the transaction while its cursor is open",
       {{Op::kBeginTrans, "", Done("BeginTrans")},
        {Op::kQuery, all, QueryRow(1)},
        {Op::kExecute, "UPDATE " + table + " SET s = 'x' WHERE n = 0", Done("Execute")},
        {Op::kQueryRows, "SELECT n, s FROM " + table + " WHERE n = 3",
         QueryRowsReply(true, "", NumberRows(3, 3))},
        {Op::kFetch, "", FetchRow(2)},
        {Op::kFetch, "", FetchRow(3)},
        {Op::kFetch, "", FetchEnd()},
        {Op::kRollbackTrans, "", Done("RollbackTrans")}}},
      {"a cursor opened in a transaction that a second BeginTrans drops ends with it",
       {{Op::kBeginTrans, "", Done("BeginTrans")},
        {Op::kQuery, all, QueryRow(1)},
        {Op::kBeginTrans, "", Done("BeginTrans")},
        {Op::kFetch, "", FetchEnd()},
        {Op::kCommitTrans, "", Done("CommitTrans")},
        {Op::kFetch, "", FetchEnd()}}},
      {"BeginTrans leaves a cursor opened outside alone",
       {{Op::kQuery, all, QueryRow(1)},
        {Op::kBeginTrans, "", Done("BeginTrans")},
        {Op::kBeginTrans, "", Done("BeginTrans")},
        {Op::kFetch, "", FetchRow(2)},
        {Op::kRollbackTrans, "", Done("RollbackTrans")}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    auto client = LoggedIn();
    RunSteps(*client, scenario.steps);
    // The last scenario arrives here with its cursor at row 2 and one row unread, so Logout has to
    // cope with that too.
    EXPECT_EQ(client->Logout(), Done("Logout"));
  }
}

// The database cannot be reached. Without a password table Login still
// succeeds (nothing is sent), and BeginTrans and every statement report the
// connection's failure; with one, Login is a fault carrying that failure.
TEST_P(TransactionOps, UnreachableDatabase) {
  std::string unreachable;
  switch (family()) {
    case Family::kSqlite:
      // GTEST_SKIP returns from the test, so this case needs no break.
      GTEST_SKIP() << "SQLite has no server to be unreachable";
    case Family::kPostgres:
      // Port 1 on the local machine is expected to have no database listening, and the timeout
      // keeps an attempt short if the connection is not refused at once.
      unreachable = "host=127.0.0.1 port=1 user=postgres dbname=quorvel connect_timeout=5";
      break;
    case Family::kMysql:
      unreachable = "quorvel:none@tcp(127.0.0.1:1)/quorvel?timeout=5s";
      break;
  }
  // Creating the handle must succeed even with no server to reach; the failure appears only when
  // Begin or Query needs a connection.
  auto handle = db::NewHandle(database_.driver, unreachable);
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  auto begun = runtime::RunSync((*handle)->Begin());
  ASSERT_FALSE(begun.ok());
  auto queried = runtime::RunSync((*handle)->Query("SELECT 1"));
  ASSERT_FALSE(queried.ok());
  const std::string beginError = begun.status().message();
  // Kept apart from the begin error, because the two operations may word the same connection
  // failure differently.
  const std::string queryError = queried.status().message();

  testing::ServiceConfig config = Config();
  config.constr = unreachable;
  ASSERT_TRUE(StartServer(config));
  auto client = LoggedIn();
  // A BeginTrans that failed leaves no transaction behind, so commit and rollback answer as if it
  // had never been sent.
  RunSteps(*client, {
                        {Op::kBeginTrans, "", ResultReply("BeginTrans", false, beginError)},
                        {Op::kCommitTrans, "", ResultReply("CommitTrans", false, kNotStarted)},
                        {Op::kRollbackTrans, "", ResultReply("RollbackTrans", false, kNotStarted)},
                        {Op::kQuery, "SELECT 1", QueryReply("Query", false, queryError, Row{})},
                    });

  // The table need not exist: the connection fails before the name could matter. The unreachable
  // connection string stays in `config`, so the second server gets both settings.
  config.authTableName = "svc_users_nowhere";
  auto* checked = StartServer(config);
  ASSERT_TRUE(checked);
  // Built directly, because LoggedIn() stands for a successful Login and this one has to be
  // refused.
  testing::SoapClient refused(checked->Url());
  // The password check starts with a query, so the fault carries the query's error and not the one
  // from Begin.
  EXPECT_EQ(refused.Login("alice", "secret").body, testing::FaultReply(queryError));
  EXPECT_EQ(refused.Execute("SELECT 1"), ResultReply("Execute", false, "session map broken"));
  EXPECT_TRUE(checked->WaitForLog("query to svc_users_nowhere faild.\n"));
}

INSTANTIATE_TEST_SUITE_P(Databases, TransactionOps, ::testing::ValuesIn(AllDatabases()), DatabaseName);

// A commit that the database refuses (a deferred constraint, checked only
// at commit) ends the transaction all the same.
class PostgresTransaction : public ServiceTest {
 protected:
  // Fixed to PostgreSQL, since neither SQLite nor MariaDB offers a UNIQUE constraint that can be
  // deferred to the commit.
  void SetUp() override { Use(kPostgres); }
};

TEST_F(PostgresTransaction, FailedCommitEndsTheTransaction) {
  // INITIALLY DEFERRED postpones the uniqueness check, so inserting 1 twice succeeds and only the
  // commit is refused.
  std::string table = Table("deferred", "n INTEGER UNIQUE DEFERRABLE INITIALLY DEFERRED");
  const std::string twice = "INSERT INTO " + table + " (n) VALUES (1), (1)";
  std::string error;
  {
    // Runs the same transaction outside the server to learn the message. The inner block destroys
    // `tx` before the server's session touches the table, and `error` is declared outside so that
    // it remains.
    auto tx = runtime::RunSync(handle_->Begin());
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    // Has to succeed; otherwise the failure would not be that of the commit.
    ASSERT_TRUE(runtime::RunSync((*tx)->Exec(twice)).ok());
    Status committed = runtime::RunSync((*tx)->Commit());
    ASSERT_FALSE(committed.ok());
    error = committed.message();
  }
  ASSERT_TRUE(StartServer());
  auto client = LoggedIn();
  // After the refused commit the session has no transaction: a second commit and a rollback are
  // both turned away, and the last INSERT runs on its own and takes effect at once.
  RunSteps(*client, {
                        {Op::kBeginTrans, "", Done("BeginTrans")},
                        {Op::kExecute, twice, Done("Execute")},
                        {Op::kCommitTrans, "", ResultReply("CommitTrans", false, error)},
                        {Op::kCommitTrans, "", ResultReply("CommitTrans", false, kNotStarted)},
                        {Op::kRollbackTrans, "", ResultReply("RollbackTrans", false, kNotStarted)},
                        {Op::kExecute, "INSERT INTO " + table + " (n) VALUES (2)", Done("Execute")},
                    });
  // Only 2 is there: both rows of the refused commit are gone, and the later insert needed no
  // commit of its own.
  EXPECT_EQ(Values("SELECT n FROM " + table), (Table2{{"2"}}));
}

}  // namespace
}  // namespace quorvel::service_test
