// The handle's pooling rules, watched through a counting wrapper around the
// real SQLite driver: lazy connections, at most two idle, pinning by cursors
// and transactions, Close, destruction in any order, and the retry after a
// lost connection.
#include "db/handle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "sqlite_fixture.hpp"

namespace quorvel::db {
namespace {

using testing::TempDir;
using testing::Watch;
using testing::WatchedDriver;

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sqlite = driver::MakeSqliteDriver(dir_.File("test.db"));
    ASSERT_TRUE(sqlite.ok()) << sqlite.status().message();
    driver_ = std::make_shared<WatchedDriver>(sqlite.value(), watch_);
    auto setup = NewHandle(driver_);
    ASSERT_TRUE(setup->Exec("CREATE TABLE t (n INTEGER)").ok());
    ASSERT_TRUE(setup->Exec("INSERT INTO t VALUES (1), (2), (3)").ok());
    setup.reset();
    watch_->connects = 0;
  }

  std::unique_ptr<Handle> Make() { return NewHandle(driver_); }

  static std::unique_ptr<Cursor> Open(Handle& db, const std::string& sql = "SELECT n FROM t ORDER BY n") {
    auto cursor = db.Query(sql);
    EXPECT_TRUE(cursor.ok()) << cursor.status().message();
    return cursor.ok() ? std::move(cursor.value()) : nullptr;
  }

  static std::vector<int64_t> Drain(Cursor& cursor) {
    std::vector<int64_t> out;
    std::vector<Value> values;
    for (;;) {
      auto next = cursor.Next();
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
    if (!cursor || !cursor->Next().value() || !cursor->Values(values).ok()) return "?";
    return std::to_string(values.at(0).i);
  }

  TempDir dir_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  std::shared_ptr<WatchedDriver> driver_;
};

TEST_F(HandleTest, ConnectsOnlyWhenAStatementNeedsOneAndReusesIt) {
  auto db = Make();
  EXPECT_EQ(watch_->connects, 0);
  EXPECT_EQ(db->Placeholder(1), "?");  // needs no connection either
  EXPECT_EQ(watch_->connects, 0);
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (4)").ok());
  EXPECT_EQ(watch_->connects, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db->Exec("SELECT 1").ok());
    EXPECT_EQ(Drain(*Open(*db)).size(), 4u);
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Commit().ok());
  }
  EXPECT_EQ(watch_->connects, 1);
  EXPECT_EQ(watch_->live, 1);
}

TEST_F(HandleTest, CursorsAndTransactionsPinConnectionsAndAtMostTwoStayIdle) {
  auto db = Make();
  std::vector<std::unique_ptr<Cursor>> cursors;
  for (int i = 0; i < 3; ++i) {
    cursors.push_back(Open(*db));
    ASSERT_TRUE(cursors.back()->Next().value());
  }
  EXPECT_EQ(watch_->connects, 3);  // each open cursor holds its own

  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(watch_->connects, 4);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (10)").ok());
  // Outside the transaction: a fifth connection, which does not see the
  // transaction's uncommitted row.
  EXPECT_EQ(Count(*db), "3");
  EXPECT_EQ(watch_->connects, 5);
  EXPECT_EQ(watch_->live, 5);

  cursors.clear();
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(watch_->live, 2);  // the rest were closed as they came back
  EXPECT_EQ(Count(*db), "4");
  auto a = Open(*db);
  auto b = Open(*db);
  ASSERT_TRUE(a->Next().value());
  ASSERT_TRUE(b->Next().value());
  EXPECT_EQ(watch_->connects, 5);  // both idle ones were reused
}

TEST_F(HandleTest, CloseEndsIdleConnectionsAtOnceAndPinnedOnesWhenReleased) {
  auto db = Make();
  auto cursor = Open(*db);
  ASSERT_TRUE(cursor->Next().value());
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(db->Exec("SELECT 1").ok());
  EXPECT_EQ(watch_->live, 3);

  db->Close();
  EXPECT_EQ(watch_->live, 2);  // the idle one went
  const struct {
    const char* what;
    std::function<Status()> run;
  } refused[] = {
      {"Exec", [&] { return db->Exec("SELECT 1"); }},
      {"Query", [&] { return db->Query("SELECT 1").status(); }},
      {"Begin", [&] { return db->Begin().status(); }},
  };
  for (const auto& r : refused) {
    Status status = r.run();
    EXPECT_EQ(status.message(), "the database handle is closed") << r.what;
  }
  EXPECT_EQ(watch_->live, 2);

  // What was pinned still works until it lets go.
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (5)").ok());
  ASSERT_TRUE((*tx)->Commit().ok());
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
    ASSERT_TRUE(outside->Next().value());
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (99)").ok());
    auto inside = (*tx)->Query("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(inside.ok());
    ASSERT_TRUE((*inside)->Next().value());
    std::unique_ptr<Tx> txp = std::move(tx.value());
    std::unique_ptr<Cursor> insidep = std::move(inside.value());
    for (int which : order) {
      switch (which) {
        case 0: db.reset(); break;
        case 1: txp.reset(); break;
        case 2: insidep.reset(); break;
        case 3: outside.reset(); break;
      }
      // What remains keeps working.
      if (outside) {
        EXPECT_TRUE(outside->Next().ok());
      }
      if (insidep) {
        EXPECT_TRUE(insidep->Next().ok());
      }
    }
    EXPECT_EQ(watch_->live, 0);
    EXPECT_EQ(Count(*Make()), "3");  // never committed
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(HandleTest, TransactionEndsItsCursorsAndRefusesFurtherWork) {
  auto db = Make();
  for (bool commit : {true, false}) {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    auto cursor = (*tx)->Query("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(cursor.ok());
    ASSERT_TRUE((*cursor)->Next().value());
    ASSERT_TRUE((commit ? (*tx)->Commit() : (*tx)->Rollback()).ok());
    for (int i = 0; i < 2; ++i) {
      auto next = (*cursor)->Next();
      ASSERT_TRUE(next.ok());
      EXPECT_FALSE(*next);
    }
    std::vector<Value> values;
    EXPECT_FALSE((*cursor)->Values(values).ok());
    EXPECT_EQ((*cursor)->Columns(), std::vector<std::string>{"n"});
    EXPECT_EQ((*tx)->Exec("SELECT 1").message(), "the transaction has already ended");
    EXPECT_FALSE((*tx)->Query("SELECT 1").ok());
    EXPECT_FALSE((*tx)->Commit().ok());
    EXPECT_FALSE((*tx)->Rollback().ok());
  }
  EXPECT_EQ(watch_->live, 1);
}

TEST_F(HandleTest, StatementOutsideATransactionIsRetriedOnceAfterALostConnection) {
  auto db = Make();
  ASSERT_TRUE(db->Exec("SELECT 1").ok());
  auto idle = Open(*db);  // two connections, both about to be "lost"
  ASSERT_TRUE(db->Exec("SELECT 1").ok());
  idle.reset();
  EXPECT_EQ(watch_->connects, 2);
  EXPECT_EQ(watch_->live, 2);

  const struct {
    const char* what;
    std::function<Status()> run;
  } statements[] = {
      {"Exec", [&] { return db->Exec("INSERT INTO t VALUES (7)"); }},
      {"Query", [&] { return db->Query("SELECT n FROM t").status(); }},
      {"Begin", [&] {
         auto tx = db->Begin();
         return tx.ok() ? (*tx)->Commit() : tx.status();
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
  Status status = db->Exec("SELECT 1");
  EXPECT_EQ(status.code(), Status::Code::kConnectionLost);
  EXPECT_EQ(watch_->connects, before + 1);
  EXPECT_EQ(watch_->live, 0);
  watch_->loseFresh = false;

  // An ordinary error is not retried.
  before = watch_->connects;
  EXPECT_FALSE(db->Exec("SELEKT").ok());
  EXPECT_EQ(watch_->connects, before + 1);  // one connection for the one attempt
  EXPECT_EQ(Count(*db), "4");
}

TEST_F(HandleTest, LostConnectionInsideATransactionIsReported) {
  auto db = Make();
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (8)").ok());
  watch_->KillAll();
  int before = watch_->connects;
  EXPECT_EQ((*tx)->Exec("INSERT INTO t VALUES (9)").code(), Status::Code::kConnectionLost);
  EXPECT_FALSE((*tx)->Query("SELECT 1").ok());
  EXPECT_FALSE((*tx)->Commit().ok());
  EXPECT_EQ(watch_->connects, before);  // nothing was retried elsewhere
  EXPECT_EQ(watch_->live, 0);           // the dead connection was not kept
  EXPECT_EQ(Count(*db), "3");
}

TEST_F(HandleTest, FailedCommitDiscardsTheConnection) {
  auto db = Make();
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (8)").ok());
  watch_->failCommit = true;
  EXPECT_EQ((*tx)->Commit().message(), "commit failed");
  watch_->failCommit = false;
  EXPECT_EQ(watch_->live, 0);  // it might still hold the transaction open
  EXPECT_EQ(Count(*db), "3");
}

TEST_F(HandleTest, CursorThatCouldNotBeBufferedReportsTheFailure) {
  auto db = Make();
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  auto cursor = (*tx)->Query("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE((*cursor)->Next().value());
  watch_->failBuffer = true;
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (4)").ok());
  auto next = (*cursor)->Next();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.status().message(), "buffering failed");
  EXPECT_FALSE((*cursor)->Next().value());
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(Count(*db), "4");
}

TEST_F(HandleTest, StatementInsideATransactionLeavesItsStreamingCursorWhole) {
  auto db = Make();
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  auto cursor = (*tx)->Query("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE((*cursor)->Next().value());
  ASSERT_TRUE((*tx)->Exec("DELETE FROM t").ok());
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (40)").ok());
  std::vector<Value> values;
  ASSERT_TRUE((*cursor)->Values(values).ok());
  EXPECT_EQ(values.at(0).i, 1);  // still on the row it stood on
  EXPECT_EQ(Drain(**cursor), (std::vector<int64_t>{2, 3}));
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(Count(*db), "1");
}

TEST(NewHandleTest, SharesTheDriverOfTheSameNameAndString) {
  // An in-memory SQLite database belongs to its driver, so only a shared
  // driver lets a second session see what the first one wrote.
  const std::string table = "shared_" + std::to_string(::getpid());
  auto first = NewHandle("sqlite", ":memory:");
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE((*first)->Exec("CREATE TABLE " + table + " (n INTEGER)").ok());
  ASSERT_TRUE((*first)->Exec("INSERT INTO " + table + " VALUES (1)").ok());
  first.value().reset();
  auto second = NewHandle("sqlite", ":memory:");
  ASSERT_TRUE(second.ok());
  auto cursor = (*second)->Query("SELECT n FROM " + table);
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  EXPECT_TRUE((*cursor)->Next().value());
  EXPECT_TRUE((*second)->Exec("DROP TABLE " + table).ok());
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
  EXPECT_FALSE((*unreachable)->Exec("SELECT 1").ok());
}

}  // namespace
}  // namespace quorvel::db
