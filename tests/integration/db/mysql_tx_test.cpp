// Transactions on MariaDB through the database layer (Handle and Tx on a
// connection pool): when the server ends a transaction on its own (a
// deadlock victim) nothing of it runs or commits any more, and when the
// client's SQL ends it (COMMIT, ROLLBACK, a statement that commits
// implicitly) the next statement runs inside a new one.
//
// Table names carry the process id: other test programs use the same server
// at the same time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/driver/driver.hpp"
#include "db/handle.hpp"
#include "support/servers.hpp"

namespace quorvel::db {
namespace {

using Clock = std::chrono::steady_clock;
using runtime::RunSync;

std::string Pid() { return std::to_string(getpid()); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MysqlTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dsn = testing::ServerSetting("MYSQL_DSN");
    if (dsn.empty()) GTEST_SKIP() << "no MariaDB test server";
    auto driver = driver::MakeDriver("mysql", dsn + "?innodb_lock_wait_timeout=120");
    ASSERT_TRUE(driver.ok()) << driver.status().message();
    pool_ = std::make_shared<ConnectionPool>(driver.value(), PoolSettings{});
    viewer_ = NewHandle(pool_);
  }

  std::unique_ptr<Handle> NewSession() { return NewHandle(pool_); }

  static std::unique_ptr<Tx> Begin(Handle& handle) {
    auto tx = RunSync(handle.Begin());
    EXPECT_TRUE(tx.ok()) << tx.status().message();
    return tx.ok() ? std::move(tx.value()) : nullptr;
  }

  // The one value a query gives, seen from a session of its own (outside
  // every transaction under test).
  std::string Seen(const std::string& sql) {
    auto cursor = RunSync(viewer_->Query(sql));
    EXPECT_TRUE(cursor.ok()) << sql << ": " << cursor.status().message();
    if (!cursor.ok()) return "";
    auto next = RunSync(cursor.value()->Next());
    EXPECT_TRUE(next.ok() && next.value()) << sql;
    std::vector<Value> values;
    std::string out;
    if (next.ok() && next.value() && cursor.value()->Values(values).ok()) out = std::string(values[0].text);
    RunSync(cursor.value()->Close());
    return out;
  }

  void MustExec(const std::string& sql) {
    Status status = RunSync(viewer_->Exec(sql));
    ASSERT_TRUE(status.ok()) << sql << ": " << status.message();
  }

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Handle> viewer_;
};

// Polls `condition` every 10 ms for up to a minute.
template <typename Condition>
bool Eventually(Condition condition) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST_F(MysqlTxTest, ADeadlockVictimRunsAndCommitsNothingMore) {
  const std::string rows = "mysql_deadlock_" + Pid();
  const std::string marks = "mysql_deadlock_marks_" + Pid();
  for (bool endWithCommit : {true, false}) {
    SCOPED_TRACE(endWithCommit ? "the victim commits" : "the victim rolls back");
    MustExec("CREATE OR REPLACE TABLE " + rows + " (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
    MustExec("CREATE OR REPLACE TABLE " + marks + " (who VARCHAR(20)) ENGINE=InnoDB");
    MustExec("INSERT INTO " + rows + " VALUES (1, 0), (2, 0)");

    // Two sessions update the two rows in opposite order; the second
    // update of each waits for the other's lock, and the server makes one
    // of them the victim.
    struct Side {
      std::string name;
      int first, second;
      std::unique_ptr<Handle> handle;
      std::unique_ptr<Tx> tx;
      std::atomic<bool> holdsFirst{false};
      Status crossing;  // the update that closes (or waits in) the cycle
    };
    Side sides[2];
    sides[0].name = "a";
    sides[0].first = 1;
    sides[0].second = 2;
    sides[1].name = "b";
    sides[1].first = 2;
    sides[1].second = 1;
    // The first crossing update is waiting for its lock once the server
    // is running it: the other session holds the row.
    auto crossingRuns = [&] {
      return Seen("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE " + rows +
                  " SET v = v + 10 %'");
    };
    auto run = [&](Side& me, Side& peer, bool waitForPeerToBlock) {
      me.handle = NewSession();
      me.tx = Begin(*me.handle);
      if (!me.tx) return;
      EXPECT_TRUE(RunSync(me.tx->Exec("INSERT INTO " + marks + " VALUES ('" + me.name + "')")).ok());
      EXPECT_TRUE(RunSync(me.tx->Exec("UPDATE " + rows + " SET v = v + 1 WHERE id = " +
                                      std::to_string(me.first))).ok());
      me.holdsFirst = true;
      EXPECT_TRUE(Eventually([&] { return peer.holdsFirst.load(); }));
      if (waitForPeerToBlock) {
        EXPECT_TRUE(Eventually([&] { return crossingRuns() == "1"; }));
      }
      me.crossing = RunSync(me.tx->Exec("UPDATE " + rows + " SET v = v + 10 WHERE id = " +
                                        std::to_string(me.second)));
    };
    std::thread a([&] { run(sides[0], sides[1], false); });
    std::thread b([&] { run(sides[1], sides[0], true); });
    a.join();
    b.join();
    ASSERT_TRUE(sides[0].tx && sides[1].tx);
    ASSERT_NE(sides[0].crossing.ok(), sides[1].crossing.ok())
        << "exactly one must be the victim: " << sides[0].crossing.message() << " / "
        << sides[1].crossing.message();
    Side& victim = sides[0].crossing.ok() ? sides[1] : sides[0];
    Side& survivor = sides[0].crossing.ok() ? sides[0] : sides[1];
    EXPECT_TRUE(Contains(victim.crossing.message(), "1213")) << victim.crossing.message();

    // The victim's later statements fail with the reason, without running:
    // in autocommit they would have stayed.
    Status later = RunSync(victim.tx->Exec("INSERT INTO " + marks + " VALUES ('" + victim.name + " later')"));
    EXPECT_FALSE(later.ok());
    EXPECT_TRUE(Contains(later.message(), "rolled back by the database")) << later.message();
    EXPECT_TRUE(Contains(later.message(), "Deadlock")) << later.message();
    auto query = RunSync(victim.tx->Query("SELECT COUNT(*) FROM " + marks));
    EXPECT_FALSE(query.ok());

    ASSERT_TRUE(RunSync(survivor.tx->Commit()).ok());
    Status ended = endWithCommit ? RunSync(victim.tx->Commit()) : RunSync(victim.tx->Rollback());
    if (endWithCommit) {
      EXPECT_FALSE(ended.ok()) << "the commit of a rolled back transaction reported success";
      EXPECT_TRUE(Contains(ended.message(), "transaction rolled back: ")) << ended.message();
      EXPECT_TRUE(Contains(ended.message(), "Deadlock")) << ended.message();
    } else {
      EXPECT_TRUE(ended.ok()) << ended.message();
    }

    // Only the survivor's work is there: the victim's insert from before
    // the deadlock went with its transaction, the later one never ran.
    EXPECT_EQ(Seen("SELECT GROUP_CONCAT(who ORDER BY who) FROM " + marks), survivor.name);
    EXPECT_EQ(Seen("SELECT GROUP_CONCAT(v ORDER BY id) FROM " + rows),
              survivor.first == 1 ? "1,10" : "10,1");

    // Both sessions go on normally.
    for (Side* side : {&victim, &survivor}) {
      auto next = Begin(*side->handle);
      ASSERT_TRUE(next);
      EXPECT_TRUE(RunSync(next->Exec("INSERT INTO " + marks + " VALUES ('" + side->name + " again')")).ok());
      EXPECT_TRUE(RunSync(next->Commit()).ok());
    }
    EXPECT_EQ(Seen("SELECT COUNT(*) FROM " + marks + " WHERE who LIKE '% again'"), "2");
  }
  MustExec("DROP TABLE " + rows);
  MustExec("DROP TABLE " + marks);
}

TEST_F(MysqlTxTest, SqlThatEndsTheTransactionIsFollowedByANewOne) {
  const std::string table = "mysql_tx_ended_" + Pid();
  const std::string scratch = "mysql_tx_ddl_" + Pid();
  struct Case {
    std::string sql;    // run inside the transaction, between two inserts
    bool firstKept;     // the insert before it was committed
    bool endWithCommit; // how the client ends the transaction afterwards
  };
  const Case cases[] = {
      {"COMMIT", true, false},
      {"ROLLBACK", false, true},
      {"CREATE TABLE " + scratch + " (n INT)", true, false},  // commits implicitly
      {"SELECT 1", false, false},                               // control: the transaction goes on
  };
  auto session = NewSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    MustExec("CREATE OR REPLACE TABLE " + table + " (n INT) ENGINE=InnoDB");
    MustExec("DROP TABLE IF EXISTS " + scratch);
    auto tx = Begin(*session);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(RunSync(tx->Exec("INSERT INTO " + table + " VALUES (1)")).ok());
    Status ending = RunSync(tx->Exec(c.sql));
    ASSERT_TRUE(ending.ok()) << ending.message();
    ASSERT_TRUE(RunSync(tx->Exec("INSERT INTO " + table + " VALUES (2)")).ok());
    // The second insert waits inside a transaction of its own.
    EXPECT_EQ(Seen("SELECT COUNT(*) FROM " + table + " WHERE n = 1"), c.firstKept ? "1" : "0");
    EXPECT_EQ(Seen("SELECT COUNT(*) FROM " + table + " WHERE n = 2"), "0");
    Status ended = c.endWithCommit ? RunSync(tx->Commit()) : RunSync(tx->Rollback());
    EXPECT_TRUE(ended.ok()) << ended.message();
    EXPECT_EQ(Seen("SELECT COUNT(*) FROM " + table + " WHERE n = 2"), c.endWithCommit ? "1" : "0");
    EXPECT_EQ(Seen("SELECT COUNT(*) FROM " + table + " WHERE n = 1"), c.firstKept ? "1" : "0");
  }
  MustExec("DROP TABLE IF EXISTS " + scratch);
  MustExec("DROP TABLE " + table);
}

}  // namespace
}  // namespace quorvel::db
