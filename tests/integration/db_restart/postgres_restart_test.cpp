// A PostgreSQL restart under a session's handle: connections that sat idle
// across it are found dead and replaced without the client noticing, while a
// transaction that was open on the old server fails instead of pretending.
// Restarts the shared test server, so this program runs alone.
#include "db/handle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "support/servers.hpp"

namespace quorvel::db {
namespace {

using runtime::RunSync;

class PostgresRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connStr_ = quorvel::testing::ServerSetting("PG_CONNSTR");
    restart_ = quorvel::testing::ServerSetting("PG_RESTART");
    if (connStr_.empty() || restart_.empty()) GTEST_SKIP() << "PostgreSQL test server not started";
    auto handle = NewHandle("postgres", connStr_);
    ASSERT_TRUE(handle.ok()) << handle.status().message();
    db_ = std::move(*handle);
    table_ = "pg_restart_" + std::to_string(getpid());
    ExpectOk(RunSync(db_->Exec("DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " + table_ + " (v int)")));
  }

  void TearDown() override {
    if (db_) (void)RunSync(db_->Exec("DROP TABLE IF EXISTS " + table_));
  }

  void Restart() { ASSERT_EQ(std::system(restart_.c_str()), 0) << restart_; }

  static void ExpectOk(const Status& st) { EXPECT_TRUE(st.ok()) << st.message(); }

  // The single value of a one-row, one-column query, as an integer.
  int64_t One(const std::string& sql) {
    auto cursor = RunSync(db_->Query(sql));
    EXPECT_TRUE(cursor.ok()) << cursor.status().message();
    if (!cursor.ok()) return -1;
    auto next = RunSync((*cursor)->Next());
    EXPECT_TRUE(next.ok() && *next);
    std::vector<Value> values;
    if (!next.ok() || !*next || !(*cursor)->Values(values).ok()) return -1;
    return values.at(0).i;
  }

  std::string connStr_, restart_, table_;
  std::unique_ptr<Handle> db_;
};

TEST_F(PostgresRestartTest, IdleConnectionsAreReplacedAfterARestart) {
  // Two idle connections: a cursor pins one while a statement takes another.
  {
    auto cursor = RunSync(db_->Query("SELECT generate_series(1, 10)"));
    ASSERT_TRUE(cursor.ok()) << cursor.status().message();
    ExpectOk(RunSync(db_->Exec("INSERT INTO " + table_ + " VALUES (1)")));
  }
  Restart();

  // Each of these meets a dead idle connection first.
  ExpectOk(RunSync(db_->Exec("INSERT INTO " + table_ + " VALUES (2)")));
  EXPECT_EQ(One("SELECT count(*) FROM " + table_), 2);
  auto tx = RunSync(db_->Begin());
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  ExpectOk(RunSync((*tx)->Exec("INSERT INTO " + table_ + " VALUES (3)")));
  ExpectOk(RunSync((*tx)->Commit()));
  EXPECT_EQ(One("SELECT count(*) FROM " + table_), 3);
}

TEST_F(PostgresRestartTest, TransactionOpenAcrossARestartFails) {
  auto tx = RunSync(db_->Begin());
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  ExpectOk(RunSync((*tx)->Exec("INSERT INTO " + table_ + " VALUES (1)")));
  Restart();

  // Never retried elsewhere: the transaction's earlier work is gone.
  Status st = RunSync((*tx)->Exec("INSERT INTO " + table_ + " VALUES (2)"));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("terminating connection"), std::string::npos) << st.message();
  EXPECT_FALSE(RunSync((*tx)->Commit()).ok());

  // The handle itself carries on.
  EXPECT_EQ(One("SELECT count(*) FROM " + table_), 0);
}

TEST_F(PostgresRestartTest, CursorStreamingAcrossARestartEndsInAnError) {
  auto cursor = RunSync(db_->Query("SELECT generate_series(1, 10000000000)"));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  auto next = RunSync((*cursor)->Next());
  ASSERT_TRUE(next.ok() && *next);
  Restart();
  Status failure;
  for (int i = 0; i < 100000000 && failure.ok(); ++i) {
    next = RunSync((*cursor)->Next());
    if (!next.ok()) failure = next.status();
    else if (!*next) break;
  }
  EXPECT_FALSE(failure.ok()) << "the rows ended as if complete";
  RunSync((*cursor)->Close());
  EXPECT_EQ(One("SELECT 5"), 5);
}

}  // namespace
}  // namespace quorvel::db
