// The handle's rules on a per-session connection pool, watched through a
// counting wrapper around the real SQLite driver: lazy connections, at most
// two idle, pinning by cursors and transactions, lending a cursor's
// connection instead of waiting for a second, Close, destruction in any
// order, the retry after a lost connection, and transactions that the
// database or the client's own SQL ended.
#include "db/handle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "sqlite_fixture.hpp"

namespace quorvel::db {
namespace {

using runtime::RunSync;
using testing::TempDir;
using testing::Watch;
using testing::WatchedDriver;

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sqlite = driver::MakeSqliteDriver(dir_.File("test.db"));
    ASSERT_TRUE(sqlite.ok()) << sqlite.status().message();
    driver_ = std::make_shared<WatchedDriver>(sqlite.value(), watch_);
    pool_ = std::make_shared<ConnectionPool>(driver_, PoolSettings{});
    auto setup = Make();
    ASSERT_TRUE(Exec(*setup, "CREATE TABLE t (n INTEGER)").ok());
    ASSERT_TRUE(Exec(*setup, "INSERT INTO t VALUES (1), (2), (3)").ok());
    setup.reset();
    watch_->connects = 0;
  }

  std::unique_ptr<Handle> Make() { return NewHandle(pool_); }

  static Status Exec(Handle& db, const std::string& sql) { return RunSync(db.Exec(sql)); }
  static Status Exec(Tx& tx, const std::string& sql) { return RunSync(tx.Exec(sql)); }
  static std::unique_ptr<Tx> Begin(Handle& db) {
    auto tx = RunSync(db.Begin());
    EXPECT_TRUE(tx.ok()) << tx.status().message();
    return tx.ok() ? std::move(tx.value()) : nullptr;
  }
  static bool NextRow(Cursor& cursor) {
    auto next = RunSync(cursor.Next());
    EXPECT_TRUE(next.ok()) << next.status().message();
    return next.ok() && *next;
  }

  static std::unique_ptr<Cursor> Open(Handle& db, const std::string& sql = "SELECT n FROM t ORDER BY n") {
    auto cursor = RunSync(db.Query(sql));
    EXPECT_TRUE(cursor.ok()) << cursor.status().message();
    return cursor.ok() ? std::move(cursor.value()) : nullptr;
  }

  static std::vector<int64_t> Drain(Cursor& cursor) {
    std::vector<int64_t> out;
    std::vector<Value> values;
    for (;;) {
      auto next = RunSync(cursor.Next());
      EXPECT_TRUE(next.ok()) << next.status().message();
      if (!next.ok() || !*next) break;
      EXPECT_TRUE(cursor.Values(values).ok());
      out.push_back(values.at(0).i);
    }
    return out;
  }

  static std::string Count(Handle& db) {
    auto cursor = Open(db, "SELECT COUNT(*) FROM t");
    std::vector<Value> values;
    if (!cursor || !RunSync(cursor->Next()).value() || !cursor->Values(values).ok()) return "?";
    return std::to_string(values.at(0).i);
  }

  TempDir dir_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  std::shared_ptr<WatchedDriver> driver_;
  std::shared_ptr<ConnectionPool> pool_;
};

TEST_F(HandleTest, ConnectsOnlyWhenAStatementNeedsOneAndReusesIt) {
  auto db = Make();
  EXPECT_EQ(watch_->connects, 0);
  EXPECT_EQ(db->Placeholder(1), "?");  // needs no connection either
  EXPECT_EQ(watch_->connects, 0);
  ASSERT_TRUE(Exec(*db, "INSERT INTO t VALUES (4)").ok());
  EXPECT_EQ(watch_->connects, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Exec(*db, "SELECT 1").ok());
    EXPECT_EQ(Drain(*Open(*db)).size(), 4u);
    auto tx = Begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(RunSync(tx->Commit()).ok());
  }
  EXPECT_EQ(watch_->connects, 1);
  EXPECT_EQ(watch_->live, 1);
}

TEST_F(HandleTest, CursorsAndTransactionsPinConnectionsAndAtMostTwoStayIdle) {
  auto db = Make();
  std::vector<std::unique_ptr<Cursor>> cursors;
  for (int i = 0; i < 3; ++i) {
    cursors.push_back(Open(*db));
    ASSERT_TRUE(NextRow(*cursors.back()));
  }
  EXPECT_EQ(watch_->connects, 3);  // each open cursor holds its own

  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  EXPECT_EQ(watch_->connects, 4);
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (10)").ok());
  // Outside the transaction: a fifth connection, which does not see the
  // transaction's uncommitted row.
  EXPECT_EQ(Count(*db), "3");
  EXPECT_EQ(watch_->connects, 5);
  EXPECT_EQ(watch_->live, 5);

  // Closed or dropped, cursors give their connections back alike.
  RunSync(cursors[0]->Close());
  cursors.clear();
  ASSERT_TRUE(RunSync(tx->Commit()).ok());
  EXPECT_EQ(watch_->live, 2);  // the rest were closed as they came back
  EXPECT_EQ(Count(*db), "4");
  auto a = Open(*db);
  auto b = Open(*db);
  ASSERT_TRUE(NextRow(*a));
  ASSERT_TRUE(NextRow(*b));
  EXPECT_EQ(watch_->connects, 5);  // both idle ones were reused
}

TEST_F(HandleTest, StatementWhileACursorHoldsTheLastConnectionBorrowsItInsteadOfWaiting) {
  // One connection for the whole process: a session whose cursor holds it
  // must not wait for a second, which could only come from itself.
  PoolSettings settings;
  settings.maxConnections = 1;
  settings.waitTimeout = std::chrono::milliseconds(3000);
  pool_ = std::make_shared<ConnectionPool>(driver_, settings);
  auto db = Make();
  auto cursor = Open(*db);
  ASSERT_TRUE(NextRow(*cursor));

  // The cursor reads its rest into memory and lends its connection.
  ASSERT_TRUE(Exec(*db, "INSERT INTO t VALUES (4)").ok());
  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Exec(*tx, "DELETE FROM t WHERE n = 2").ok());
  ASSERT_TRUE(RunSync(tx->Commit()).ok());
  std::vector<Value> values;
  ASSERT_TRUE(cursor->Values(values).ok());
  EXPECT_EQ(values.at(0).i, 1);
  EXPECT_EQ(Drain(*cursor), (std::vector<int64_t>{2, 3}));  // the rows its query found
  EXPECT_EQ(Count(*db), "3");
  EXPECT_EQ(watch_->connects, 1);
  EXPECT_EQ(pool_->Waiting(), 0);
}

TEST_F(HandleTest, CloseEndsIdleConnectionsAtOnceAndPinnedOnesWhenReleased) {
  auto db = Make();
  auto cursor = Open(*db);
  ASSERT_TRUE(NextRow(*cursor));
  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Exec(*db, "SELECT 1").ok());
  EXPECT_EQ(watch_->live, 3);

  db->Close();
  EXPECT_EQ(watch_->live, 2);  // the idle one went
  const struct {
    const char* what;
    std::function<Status()> run;
  } refused[] = {
      {"Exec", [&] { return Exec(*db, "SELECT 1"); }},
      {"Query", [&] { return RunSync(db->Query("SELECT 1")).status(); }},
      {"Begin", [&] { return RunSync(db->Begin()).status(); }},
  };
  for (const auto& r : refused) {
    Status status = r.run();
    EXPECT_EQ(status.message(), "the database handle is closed") << r.what;
  }
  EXPECT_EQ(watch_->live, 2);

  // What was pinned still works until it lets go.
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (5)").ok());
  ASSERT_TRUE(RunSync(tx->Commit()).ok());
  EXPECT_EQ(watch_->live, 1);
  EXPECT_EQ(Drain(*cursor), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(watch_->live, 0);
  EXPECT_EQ(Count(*Make()), "4");
}

TEST_F(HandleTest, HandleTransactionAndCursorsMayBeDestroyedInAnyOrder) {
  // 0 handle, 1 transaction (uncommitted insert), 2 cursor inside it,
  // 3 cursor outside it.
  std::array<int, 4> order = {0, 1, 2, 3};
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    auto db = Make();
    auto outside = Open(*db);
    ASSERT_TRUE(NextRow(*outside));
    auto txp = Begin(*db);
    ASSERT_TRUE(txp);
    ASSERT_TRUE(Exec(*txp, "INSERT INTO t VALUES (99)").ok());
    auto inside = RunSync(txp->Query("SELECT n FROM t ORDER BY n"));
    ASSERT_TRUE(inside.ok());
    std::unique_ptr<Cursor> insidep = std::move(inside.value());
    ASSERT_TRUE(NextRow(*insidep));
    for (int which : order) {
      switch (which) {
        case 0: db.reset(); break;
        case 1: txp.reset(); break;
        case 2: insidep.reset(); break;
        case 3: outside.reset(); break;
      }
      // What remains keeps working.
      if (outside) {
        EXPECT_TRUE(RunSync(outside->Next()).ok());
      }
      if (insidep) {
        EXPECT_TRUE(RunSync(insidep->Next()).ok());
      }
    }
    EXPECT_EQ(watch_->live, 0);
    EXPECT_EQ(Count(*Make()), "3");  // never committed
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(HandleTest, TransactionEndsItsCursorsAndRefusesFurtherWork) {
  auto db = Make();
  for (bool commit : {true, false}) {
    auto tx = Begin(*db);
    ASSERT_TRUE(tx);
    auto cursor = RunSync(tx->Query("SELECT n FROM t ORDER BY n"));
    ASSERT_TRUE(cursor.ok());
    ASSERT_TRUE(NextRow(**cursor));
    Status ended = commit ? RunSync(tx->Commit()) : RunSync(tx->Rollback());
    ASSERT_TRUE(ended.ok()) << ended.message();
    for (int i = 0; i < 2; ++i) {
      auto next = RunSync((*cursor)->Next());
      ASSERT_TRUE(next.ok());
      EXPECT_FALSE(*next);
    }
    std::vector<Value> values;
    EXPECT_FALSE((*cursor)->Values(values).ok());
    EXPECT_EQ((*cursor)->Columns(), std::vector<std::string>{"n"});
    EXPECT_EQ(Exec(*tx, "SELECT 1").message(), "the transaction has already ended");
    EXPECT_FALSE(RunSync(tx->Query("SELECT 1")).ok());
    EXPECT_FALSE(RunSync(tx->Commit()).ok());
    EXPECT_FALSE(RunSync(tx->Rollback()).ok());
  }
  EXPECT_EQ(watch_->live, 1);
}

TEST_F(HandleTest, TransactionTheDatabaseRolledBackFailsUntilTheClientEndsIt) {
  // INSERT OR ROLLBACK makes SQLite roll the whole transaction back when the
  // row breaks a constraint: the ways a statement of the transaction can
  // meet that.
  const std::string reason = "UNIQUE constraint failed: t.n";
  const struct {
    const char* what;
    std::function<Status(Tx&)> fail;
  } cases[] = {
      {"Exec", [](Tx& tx) { return RunSync(tx.Exec("INSERT OR ROLLBACK INTO t VALUES (1)")); }},
      {"a cursor's rows",
       [](Tx& tx) {
         auto cursor = RunSync(tx.Query("INSERT OR ROLLBACK INTO t VALUES (1) RETURNING n"));
         if (!cursor.ok()) return cursor.status();
         auto next = RunSync((*cursor)->Next());
         return next.ok() ? Status::Error("no failure") : next.status();
       }},
      // The failure is met while the next statement makes the cursor read
      // ahead; that statement must not run in autocommit.
      {"a cursor read ahead",
       [](Tx& tx) {
         auto cursor = RunSync(tx.Query("INSERT OR ROLLBACK INTO t VALUES (1) RETURNING n"));
         if (!cursor.ok()) return cursor.status();
         return RunSync(tx.Exec("INSERT INTO t VALUES (12)"));
       }},
  };
  auto db = Make();
  ASSERT_TRUE(Exec(*db, "CREATE UNIQUE INDEX t_n ON t (n)").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool commit : {true, false}) {
      auto tx = Begin(*db);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (10)").ok());
      Status failed = c.fail(*tx);
      EXPECT_EQ(failed.message(), reason);
      // Later statements fail with the reason, without running.
      Status later = Exec(*tx, "INSERT INTO t VALUES (11)");
      EXPECT_NE(later.message().find("rolled back by the database (" + reason + ")"), std::string::npos)
          << later.message();
      EXPECT_FALSE(RunSync(tx->Query("SELECT 1")).ok());
      Status ended = commit ? RunSync(tx->Commit()) : RunSync(tx->Rollback());
      if (commit) {
        EXPECT_EQ(ended.message(), "transaction rolled back: " + reason);
      } else {
        EXPECT_TRUE(ended.ok()) << ended.message();
      }
      EXPECT_EQ(Count(*db), "3");  // nothing of it, nothing after it
      EXPECT_EQ(Exec(*tx, "SELECT 1").message(), "the transaction has already ended");
    }
  }
  // The connection went back clean and serves the next transaction.
  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (13)").ok());
  ASSERT_TRUE(RunSync(tx->Commit()).ok());
  EXPECT_EQ(Count(*db), "4");
  EXPECT_EQ(watch_->connects, 1);
}

TEST_F(HandleTest, ClientsOwnCommitEndsTheTransactionAndTheNextStatementBeginsANewOne) {
  auto db = Make();
  auto other = Make();
  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (20)").ok());
  ASSERT_TRUE(Exec(*tx, "COMMIT").ok());
  EXPECT_EQ(Count(*other), "4");  // committed by the client's SQL
  // The next statement runs in a new transaction, not in autocommit.
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (21)").ok());
  EXPECT_EQ(Count(*other), "4");
  ASSERT_TRUE(RunSync(tx->Rollback()).ok());
  EXPECT_EQ(Count(*other), "4");

  // A commit with nothing after it: the transaction the client ends is
  // already over, and that is no failure.
  tx = Begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (22); COMMIT").ok());
  ASSERT_TRUE(RunSync(tx->Commit()).ok());
  EXPECT_EQ(Count(*other), "5");
}

TEST_F(HandleTest, StatementOutsideATransactionIsRetriedOnceAfterALostConnection) {
  auto db = Make();
  ASSERT_TRUE(Exec(*db, "SELECT 1").ok());
  auto idle = Open(*db);  // two connections, both about to be "lost"
  ASSERT_TRUE(Exec(*db, "SELECT 1").ok());
  idle.reset();
  EXPECT_EQ(watch_->connects, 2);
  EXPECT_EQ(watch_->live, 2);

  const struct {
    const char* what;
    std::function<Status()> run;
  } statements[] = {
      {"Exec", [&] { return Exec(*db, "INSERT INTO t VALUES (7)"); }},
      {"Query", [&] { return RunSync(db->Query("SELECT n FROM t")).status(); }},
      {"Begin", [&] {
         auto tx = RunSync(db->Begin());
         return tx.ok() ? RunSync((*tx)->Commit()) : tx.status();
       }},
  };
  for (const auto& s : statements) {
    SCOPED_TRACE(s.what);
    watch_->KillAll();
    int before = watch_->connects;
    Status status = s.run();
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(watch_->connects, before + 1);
    EXPECT_EQ(watch_->live, 1);  // the dead ones are gone, the fresh one idles
  }

  // Only once: when the fresh connection is lost too, the error comes back.
  watch_->KillAll();
  watch_->loseFresh = true;
  int before = watch_->connects;
  Status status = Exec(*db, "SELECT 1");
  EXPECT_EQ(status.code(), Status::Code::kConnectionLost);
  EXPECT_EQ(watch_->connects, before + 1);
  EXPECT_EQ(watch_->live, 0);
  watch_->loseFresh = false;

  // An ordinary error is not retried.
  before = watch_->connects;
  EXPECT_FALSE(Exec(*db, "SELEKT").ok());
  EXPECT_EQ(watch_->connects, before + 1);  // one connection for the one attempt
  EXPECT_EQ(Count(*db), "4");
}

TEST_F(HandleTest, LostConnectionInsideATransactionIsReported) {
  auto db = Make();
  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (8)").ok());
  watch_->KillAll();
  int before = watch_->connects;
  // Nothing of it was sent: what is lost is the transaction, and it says so.
  Status lost = Exec(*tx, "INSERT INTO t VALUES (9)");
  EXPECT_NE(lost.message().find("rolled back by the database"), std::string::npos) << lost.message();
  EXPECT_FALSE(RunSync(tx->Query("SELECT 1")).ok());
  EXPECT_FALSE(RunSync(tx->Commit()).ok());
  EXPECT_EQ(watch_->connects, before);  // nothing was retried elsewhere
  EXPECT_EQ(watch_->live, 0);           // the dead connection was not kept
  EXPECT_EQ(Count(*db), "3");
}

TEST_F(HandleTest, FailedCommitDiscardsTheConnection) {
  auto db = Make();
  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (8)").ok());
  watch_->failCommit = true;
  EXPECT_EQ(RunSync(tx->Commit()).message(), "commit failed");
  watch_->failCommit = false;
  EXPECT_EQ(watch_->live, 0);  // it might still hold the transaction open
  EXPECT_EQ(Count(*db), "3");
}

TEST_F(HandleTest, CursorThatCouldNotBeBufferedReportsTheFailure) {
  auto db = Make();
  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  auto cursor = RunSync(tx->Query("SELECT n FROM t ORDER BY n"));
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(NextRow(**cursor));
  watch_->failBuffer = true;
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (4)").ok());
  auto next = RunSync((*cursor)->Next());
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.status().message(), "buffering failed");
  EXPECT_FALSE(RunSync((*cursor)->Next()).value());
  ASSERT_TRUE(RunSync(tx->Commit()).ok());
  EXPECT_EQ(Count(*db), "4");
}

TEST_F(HandleTest, StatementInsideATransactionLeavesItsStreamingCursorWhole) {
  auto db = Make();
  auto tx = Begin(*db);
  ASSERT_TRUE(tx);
  auto cursor = RunSync(tx->Query("SELECT n FROM t ORDER BY n"));
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(NextRow(**cursor));
  ASSERT_TRUE(Exec(*tx, "DELETE FROM t").ok());
  ASSERT_TRUE(Exec(*tx, "INSERT INTO t VALUES (40)").ok());
  std::vector<Value> values;
  ASSERT_TRUE((*cursor)->Values(values).ok());
  EXPECT_EQ(values.at(0).i, 1);  // still on the row it stood on
  EXPECT_EQ(Drain(**cursor), (std::vector<int64_t>{2, 3}));
  ASSERT_TRUE(RunSync(tx->Commit()).ok());
  EXPECT_EQ(Count(*db), "1");
}

TEST(NewHandleTest, SharesTheDriverOfTheSameNameAndString) {
  // An in-memory SQLite database belongs to its driver, so only a shared
  // driver lets a second session see what the first one wrote.
  const std::string table = "shared_" + std::to_string(::getpid());
  auto first = NewHandle("sqlite", ":memory:");
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(RunSync((*first)->Exec("CREATE TABLE " + table + " (n INTEGER)")).ok());
  ASSERT_TRUE(RunSync((*first)->Exec("INSERT INTO " + table + " VALUES (1)")).ok());
  first.value().reset();
  auto second = NewHandle("sqlite", ":memory:");
  ASSERT_TRUE(second.ok());
  auto cursor = RunSync((*second)->Query("SELECT n FROM " + table));
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  EXPECT_TRUE(RunSync((*cursor)->Next()).value());
  EXPECT_TRUE(RunSync((*second)->Exec("DROP TABLE " + table)).ok());
}

TEST(NewHandleTest, RefusesUnknownDriversAndBadStringsWithoutConnecting) {
  const struct {
    const char* name;
    const char* connStr;
    const char* error;  // a part of the message
  } cases[] = {
      {"nosuch", "x", "nosuch"},
      {"sqlite", "", "empty"},
      {"sqlite", "file://elsewhere/x.db", "authority"},
  };
  for (const auto& c : cases) {
    auto handle = NewHandle(c.name, c.connStr);
    ASSERT_FALSE(handle.ok()) << c.name << " " << c.connStr;
    EXPECT_NE(handle.status().message().find(c.error), std::string::npos) << handle.status().message();
  }
  // A database that cannot be reached shows only at the first statement.
  auto unreachable = NewHandle("sqlite", "/nonexistent-dir/quorvel/x.db");
  ASSERT_TRUE(unreachable.ok()) << unreachable.status().message();
  EXPECT_FALSE(RunSync((*unreachable)->Exec("SELECT 1")).ok());
}

}  // namespace
}  // namespace quorvel::db
