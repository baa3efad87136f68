// The connection pool's rules on a fake driver: requests wait in arrival
// order and without a thread, time out with a text that names the setting,
// never deadlock when every connection is taken by sessions that need one
// more; connections go back clean; idle ones are closed after their time.
// And the transaction rules of the handle: what the database ended on its
// own stays ended until the client ends it.
#include "db/connection_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/handle.hpp"
#include "db/stats.hpp"
#include "unit/pool/fake_driver.hpp"
#include "runtime/io.hpp"
#include "runtime/worker_pool.hpp"

namespace quorvel::db {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::FakeWorld;

int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConnectionPool> MakePool(PoolSettings settings) {
    return std::make_shared<ConnectionPool>(testing::MakeFakeDriver(world_), settings);
  }

  void Spawn(Task<void> task) { runtime::Start(home_, std::move(task)); }

  // Runs the test's I/O context until `done` holds; false after `limit`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // An earlier run that ran out of work stopped the context.
    if (io_->stopped()) io_->restart();
    auto work = boost::asio::make_work_guard(*io_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_->run_one_for(10ms);
    }
    return true;
  }

  template <typename T>
  T Await(Task<T> task) {
    std::optional<T> out;
    Spawn([](Task<T> t, std::optional<T>& into) -> Task<void> {
      T value = co_await std::move(t);
      into.emplace(std::move(value));
    }(std::move(task), out));
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); })) << "the task never ended";
    return std::move(*out);
  }

  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>(1);
  runtime::Home home_{io_.get(), io_};
};

// A session's statement, noting when it is done.
Task<void> ExecAndNote(Handle* handle, std::string sql, std::string name, std::vector<std::string>* done,
                       std::vector<Status>* results) {
  Status st = co_await handle->Exec(sql);
  done->push_back(name);
  if (results) results->push_back(st);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrderAndHoldNoThread) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "per session");
    auto pool = MakePool({shared, 1, 5s, 0ms});
    auto holder = NewHandle(pool);
    auto tx = Await(holder->Begin());
    ASSERT_TRUE(tx.ok());

    const int threadsBefore = ProcessThreads();
    const size_t poolThreadsBefore = runtime::WorkerPool::Shared().Threads();
    std::vector<std::unique_ptr<Handle>> waiting;
    std::vector<std::string> done;
    constexpr int kWaiters = 40;
    for (int i = 0; i < kWaiters; ++i) {
      waiting.push_back(NewHandle(pool));
      Spawn(ExecAndNote(waiting.back().get(), "SELECT", std::to_string(i), &done, nullptr));
    }
    ASSERT_TRUE(RunUntil([&] { return pool->Waiting() == kWaiters; }));
    EXPECT_EQ(CurrentDbStats().waiting, kWaiters);
    EXPECT_EQ(ProcessThreads(), threadsBefore) << "a waiting request holds no thread";
    EXPECT_EQ(runtime::WorkerPool::Shared().Threads(), poolThreadsBefore);
    EXPECT_EQ(pool->OpenConnections(), 1);

    ASSERT_TRUE(Await(tx.value()->Commit()).ok());
    ASSERT_TRUE(RunUntil([&] { return done.size() == kWaiters; }))
        << done.size() << " done, " << pool->Waiting() << " waiting, " << pool->OpenConnections() << " open";
    std::vector<std::string> order;
    for (int i = 0; i < kWaiters; ++i) order.push_back(std::to_string(i));
    EXPECT_EQ(done, order);
    EXPECT_LE(pool->OpenConnections(), 1) << "never more than max_db_connections";
  }
}

TEST_F(PoolTest, AWaitThatTimesOutSaysWhichSettingToRaise) {
  auto pool = MakePool({true, 2, 100ms, 0ms});
  auto a = NewHandle(pool), b = NewHandle(pool), c = NewHandle(pool);
  auto ta = Await(a->Begin());
  auto tb = Await(b->Begin());
  uint64_t timeoutsBefore = CurrentDbStats().waitTimeouts;
  auto start = std::chrono::steady_clock::now();
  Status st = Await(c->Exec("SELECT"));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("db_wait_timeout"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("max_db_connections"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("2 connections"), std::string::npos) << st.message();
  EXPECT_GE(waited, 90ms);
  EXPECT_EQ(CurrentDbStats().waitTimeouts, timeoutsBefore + 1);
  EXPECT_EQ(pool->Waiting(), 0);
  // The pool goes on serving once a connection comes back.
  ASSERT_TRUE(Await(ta.value()->Rollback()).ok());
  EXPECT_TRUE(Await(c->Exec("SELECT")).ok());
}

// Every connection is pinned by a session that then needs one more: each
// goes on with the connection it has instead of waiting for ever.
TEST_F(PoolTest, AFullPoolOfSessionsThatNeedMoreCannotHang) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "per session");
    auto pool = MakePool({shared, 2, 2s, 0ms});
    auto a = NewHandle(pool), b = NewHandle(pool);
    // a: a cursor (pins), then a statement and a transaction outside it.
    auto cursor = Await(a->Query("ROWS 3"));
    ASSERT_TRUE(cursor.ok());
    ASSERT_TRUE(Await(cursor.value()->Next()).value());
    // b: a transaction (pins).
    auto tx = Await(b->Begin());
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(pool->OpenConnections(), 2);

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Await(a->Exec("UPDATE")).ok());
    auto aTx = Await(a->Begin());
    ASSERT_TRUE(aTx.ok()) << aTx.status().message();
    EXPECT_TRUE(Await(aTx.value()->Exec("INSERT")).ok());
    EXPECT_TRUE(Await(tx.value()->Exec("INSERT")).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "nobody waited for a connection";
    EXPECT_LE(pool->OpenConnections(), 2);

    // The lent cursor still has its rows.
    EXPECT_TRUE(Await(cursor.value()->Next()).value());
    EXPECT_TRUE(Await(cursor.value()->Next()).value());
    EXPECT_FALSE(Await(cursor.value()->Next()).value());
    EXPECT_TRUE(Await(aTx.value()->Commit()).ok());
    EXPECT_TRUE(Await(tx.value()->Commit()).ok());
  }
}

// Sessions that hold transactions and sessions that wait: the waiters are
// served as the transactions end, and time out (rather than hang) when they
// do not.
TEST_F(PoolTest, TransactionsThatHoldEveryConnectionOnlyDelayTheOthers) {
  auto pool = MakePool({true, 3, 300ms, 0ms});
  std::vector<std::unique_ptr<Handle>> holders;
  std::vector<std::unique_ptr<Tx>> txs;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(NewHandle(pool));
    auto tx = Await(holders.back()->Begin());
    ASSERT_TRUE(tx.ok());
    txs.push_back(std::move(tx.value()));
  }
  std::vector<std::unique_ptr<Handle>> others;
  std::vector<std::string> done;
  std::vector<Status> results;
  for (int i = 0; i < 6; ++i) {
    others.push_back(NewHandle(pool));
    Spawn(ExecAndNote(others.back().get(), "SELECT", std::to_string(i), &done, &results));
  }
  ASSERT_TRUE(RunUntil([&] { return pool->Waiting() == 6; }));
  ASSERT_TRUE(Await(txs[0]->Commit()).ok());  // one connection comes back: all six go through it in turn
  ASSERT_TRUE(RunUntil([&] { return done.size() == 6; }, 2s));
  for (const Status& st : results) EXPECT_TRUE(st.ok()) << st.message();
  // The other two transactions still hold theirs; the pool still serves.
  EXPECT_TRUE(Await(txs[1]->Exec("INSERT")).ok());
  EXPECT_TRUE(Await(txs[2]->Rollback()).ok());
}

TEST_F(PoolTest, AConnectionGoesToAnotherSessionOnlyClean) {
  struct Case {
    std::string name;
    std::function<void(Handle&)> leave;  // what the first session leaves on its connection
    int cleanedUp;                        // MakeReusable found something to undo
  };
  const std::vector<Case> cases = {
      {"a clean statement", [&](Handle& h) { EXPECT_TRUE(Await(h.Exec("SELECT")).ok()); }, 0},
      {"a raw BEGIN sent through Execute", [&](Handle& h) { EXPECT_TRUE(Await(h.Exec("BEGIN")).ok()); }, 1},
      {"a changed session setting", [&](Handle& h) { EXPECT_TRUE(Await(h.Exec("SET")).ok()); }, 1},
      {"a cursor read halfway and closed",
       [&](Handle& h) {
         auto c = Await(h.Query("ROWS 5"));
         ASSERT_TRUE(c.ok());
         EXPECT_TRUE(Await(c.value()->Next()).value());
         Await([](Cursor* cursor) -> Task<bool> {
           co_await cursor->Close();
           co_return true;
         }(c.value().get()));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_shared<FakeWorld>();
    auto pool = MakePool({true, 1, 1s, 0ms});
    auto first = NewHandle(pool);
    c.leave(*first);
    EXPECT_EQ(world_->cleanedUp.load(), c.cleanedUp);
    EXPECT_EQ(pool->IdleConnections(), 1);
    auto second = NewHandle(pool);
    auto tx = Await(second->Begin());
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    EXPECT_EQ(world_->connects.load(), 1) << "the connection was reused";
    ASSERT_TRUE(Await(tx.value()->Commit()).ok());
  }
}

TEST_F(PoolTest, ABrokenConnectionIsNeverHandedOn) {
  auto pool = MakePool({true, 1, 1s, 0ms, 1s});
  auto a = NewHandle(pool);
  EXPECT_FALSE(Await(a->Exec("BREAK")).ok());
  EXPECT_EQ(world_->Sent("BREAK"), 1u) << "it may have run: never sent again";
  EXPECT_EQ(pool->OpenConnections(), 0);
  EXPECT_EQ(world_->alive.load(), 0);
  EXPECT_TRUE(Await(a->Exec("SELECT")).ok());
  EXPECT_EQ(world_->connects.load(), 2);
}

// While the database accepts no connection (restarting; after a failover no
// server takes writes yet), a statement outside a transaction waits for it
// up to the reconnect wait, then fails with the connection error; without a
// reconnect wait it fails at once.
TEST_F(PoolTest, WhileTheDatabaseIsAwayAStatementWaitsUpToTheReconnectWait) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "per session");
    world_ = std::make_shared<FakeWorld>();
    world_->down = true;
    auto noWait = NewHandle(MakePool({shared, 0, 1s, 0ms, 0ms}));
    Status st = Await(noWait->Exec("SELECT"));
    EXPECT_EQ(st.message(), "connection refused");
    EXPECT_EQ(world_->connectAttempts.load(), 1);

    // Idle across a restart, then a statement while the database is away: it
    // goes out once the database is back.
    world_->down = false;
    auto pool = MakePool({shared, 0, 1s, 0ms, 10s});
    auto h = NewHandle(pool);
    ASSERT_TRUE(Await(h->Exec("SELECT")).ok());
    world_->Restart();
    world_->down = true;
    const int attempts = world_->connectAttempts.load();
    std::vector<std::string> done;
    std::vector<Status> results;
    Spawn(ExecAndNote(h.get(), "INSERT", "h", &done, &results));
    ASSERT_TRUE(RunUntil([&] { return world_->connectAttempts.load() >= attempts + 3; }));
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(pool->OpenConnections(), 0) << "a waiting statement holds no place in the pool";
    world_->down = false;
    ASSERT_TRUE(RunUntil([&] { return done.size() == 1; }));
    EXPECT_TRUE(results[0].ok()) << results[0].message();
    EXPECT_EQ(world_->Sent("INSERT"), 1u);

    // Away for longer than the wait.
    world_->down = true;
    auto shortWait = NewHandle(MakePool({shared, 0, 1s, 0ms, 300ms}));
    const int before = world_->connectAttempts.load();
    st = Await(shortWait->Exec("SELECT"));
    EXPECT_EQ(st.message(), "connection refused");
    EXPECT_GT(world_->connectAttempts.load(), before + 1);
  }
}

// A transaction whose connection the database closed: what ran in it is
// gone, so its next statement and its commit say it was rolled back, nothing
// of it is sent anywhere else, and a rollback is simply done.
TEST_F(PoolTest, ATransactionWhoseConnectionDiedIsReportedRolledBack) {
  auto pool = MakePool({true, 0, 1s, 0ms, 5s});
  auto h = NewHandle(pool);
  auto tx = Await(h->Begin());
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(Await(tx.value()->Exec("INSERT 1")).ok());
  world_->Restart();
  Status next = Await(tx.value()->Exec("INSERT 2"));
  EXPECT_NE(next.message().find("rolled back by the database (the server closed the connection)"), std::string::npos)
      << next.message();
  Status commit = Await(tx.value()->Commit());
  EXPECT_EQ(commit.message().rfind("transaction rolled back: the server closed the connection", 0), 0u)
      << commit.message();

  // Found closed by the commit or the rollback itself.
  for (bool commits : {true, false}) {
    SCOPED_TRACE(commits ? "commit" : "rollback");
    auto other = Await(h->Begin());
    ASSERT_TRUE(other.ok()) << other.status().message();
    world_->Restart();
    Task<Status> end = commits ? other.value()->Commit() : other.value()->Rollback();
    Status ended = Await(std::move(end));
    if (commits) {
      EXPECT_EQ(ended.message().rfind("transaction rolled back: ", 0), 0u) << ended.message();
    } else {
      EXPECT_TRUE(ended.ok()) << ended.message();
    }
  }
  EXPECT_EQ(world_->Sent("INSERT 2"), 0u);
  EXPECT_EQ(world_->Sent("COMMIT"), 0u);
  EXPECT_EQ(world_->Sent("ROLLBACK"), 0u);
}

TEST_F(PoolTest, PerSessionModeKeepsItsOwnAndMakesRoomWhenFull) {
  auto pool = MakePool({false, 2, 1s, 0ms});
  auto a = NewHandle(pool);
  EXPECT_TRUE(Await(a->Exec("SET")).ok());
  EXPECT_TRUE(Await(a->Exec("SELECT")).ok());
  EXPECT_EQ(world_->connects.load(), 1) << "a session reuses its own connection";
  EXPECT_EQ(world_->madeReusable.load(), 0) << "nothing is vouched for in per-session mode";

  auto b = NewHandle(pool);
  EXPECT_TRUE(Await(b->Exec("SELECT")).ok());
  EXPECT_EQ(world_->connects.load(), 2) << "never another session's connection";
  // The limit is reached; a third session makes room by closing the idle
  // connection used longest ago (a's), not by waiting.
  auto c = NewHandle(pool);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Await(c->Exec("SELECT")).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(pool->OpenConnections(), 2);
  EXPECT_EQ(world_->alive.load(), 2);
  EXPECT_TRUE(Await(a->Exec("SELECT")).ok()) << "a's next statement opens a new one";
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTheirTime) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "per session");
    world_ = std::make_shared<FakeWorld>();
    auto pool = MakePool({shared, 0, 1s, 200ms});
    std::vector<std::unique_ptr<Handle>> sessions;
    for (int i = 0; i < 5; ++i) {
      sessions.push_back(NewHandle(pool));
      auto cursor = Await(sessions.back()->Query("ROWS 1"));  // one connection each
      ASSERT_TRUE(cursor.ok());
      std::unique_ptr<Cursor> keep = std::move(cursor.value());
      Await([](std::unique_ptr<Cursor> c) -> Task<bool> {
        co_await c->Close();
        co_return true;
      }(std::move(keep)));
    }
    EXPECT_GT(pool->IdleConnections(), 0);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (pool->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pool->OpenConnections(), 0);
    EXPECT_EQ(world_->alive.load(), 0);
  }
}

TEST_F(PoolTest, TheDatabaseEndingATransactionEndsItForTheClient) {
  auto pool = MakePool({true, 0, 1s, 0ms});
  auto h = NewHandle(pool);
  auto tx = Await(h->Begin());
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(Await(tx.value()->Exec("INSERT")).ok());
  Status victim = Await(tx.value()->Exec("DEADLOCK"));
  EXPECT_FALSE(victim.ok());
  size_t logged = world_->Log().size();
  Status later = Await(tx.value()->Exec("INSERT"));
  EXPECT_FALSE(later.ok());
  EXPECT_NE(later.message().find("rolled back by the database"), std::string::npos) << later.message();
  EXPECT_NE(later.message().find("deadlock detected"), std::string::npos) << later.message();
  EXPECT_EQ(world_->Log().size(), logged) << "nothing runs in autocommit";
  Status commit = Await(tx.value()->Commit());
  EXPECT_FALSE(commit.ok());
  EXPECT_EQ(commit.message().rfind("transaction rolled back: deadlock detected", 0), 0u) << commit.message();
  EXPECT_EQ(world_->Log().size(), logged) << "no COMMIT is sent for a transaction that is gone";
}

TEST_F(PoolTest, TheClientEndingATransactionWithSqlStartsANewOne) {
  auto pool = MakePool({true, 0, 1s, 0ms});
  auto h = NewHandle(pool);
  auto tx = Await(h->Begin());
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(Await(tx.value()->Exec("COMMIT")).ok());
  EXPECT_TRUE(Await(tx.value()->Exec("INSERT")).ok());
  EXPECT_TRUE(Await(tx.value()->Rollback()).ok());
  std::vector<std::string> log = world_->Log();
  EXPECT_EQ(log, (std::vector<std::string>{"1:BEGIN", "1:COMMIT", "1:BEGIN", "1:INSERT", "1:ROLLBACK"}));
}

TEST_F(PoolTest, ShutdownEndsTheWaitsAndClosesWhatComesBack) {
  auto pool = MakePool({true, 1, 5s, 0ms});
  auto a = NewHandle(pool), b = NewHandle(pool);
  auto tx = Await(a->Begin());
  std::vector<std::string> done;
  std::vector<Status> results;
  Spawn(ExecAndNote(b.get(), "SELECT", "b", &done, &results));
  ASSERT_TRUE(RunUntil([&] { return pool->Waiting() == 1; }));
  pool->Shutdown();
  ASSERT_TRUE(RunUntil([&] { return done.size() == 1; }));
  EXPECT_FALSE(results[0].ok());
  ASSERT_TRUE(Await(tx.value()->Commit()).ok());
  EXPECT_EQ(world_->alive.load(), 0);
  EXPECT_EQ(pool->OpenConnections(), 0);
}

}  // namespace
}  // namespace quorvel::db
