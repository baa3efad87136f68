// CloseAllSessions, as an orderly stop uses it: every session leaves the
// table; open transactions are rolled back (their locks released), cursors
// and connections closed; an operation still running is waited for.
#include "session/session.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/scratch_dir.hpp"

namespace quorvel::session {
namespace {

using namespace std::chrono_literals;

// A connection of the test's own that gives up on a lock after a while
// (the server's own SQLite connections wait for ever).
class RawSqlite {
 public:
  explicit RawSqlite(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 2000);
  }
  ~RawSqlite() { sqlite3_close(db_); }
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  std::string One(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "?";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::shared_ptr<DbSession> NewSession(const std::string& path) {
  auto [id, session] = GetNewSessionID();
  auto handle = db::NewHandle("sqlite", path);
  EXPECT_TRUE(handle.ok()) << handle.status().message();
  session->Db = std::move(handle.value());
  return session;
}

void Begin(DbSession& session, const std::string& insert) {
  auto tx = session.Db->Begin();
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  session.Tx = std::move(tx.value());
  Status inserted = session.Tx->Exec(insert);
  ASSERT_TRUE(inserted.ok()) << inserted.message();
}

TEST(CloseAllSessionsTest, RollsBackClosesAndWaitsForRunningOperations) {
  testing::ScratchDir dir;
  // Two files, so that the running operation's transaction does not wait
  // for the other session's lock.
  const std::string path = dir.File("close.db");
  const std::string busyPath = dir.File("busy.db");
  RawSqlite outside(path);
  RawSqlite outsideBusy(busyPath);
  ASSERT_EQ(outside.Exec("CREATE TABLE t (id INTEGER)"), SQLITE_OK);
  ASSERT_EQ(outsideBusy.Exec("CREATE TABLE t (id INTEGER)"), SQLITE_OK);

  // One session with an open transaction and a cursor inside it, one whose
  // operation is still running when the stop comes, one merely connected.
  auto withCursor = NewSession(path);
  ASSERT_NO_FATAL_FAILURE(Begin(*withCursor, "INSERT INTO t VALUES (1)"));
  auto cursor = withCursor->Tx->Query("SELECT id FROM t");
  ASSERT_TRUE(cursor.ok()) << cursor.status().message();
  withCursor->Rows = std::move(cursor.value());
  auto busy = NewSession(busyPath);
  auto idle = NewSession(path);
  ASSERT_TRUE(idle->Db->Exec("SELECT 1").ok());

  std::atomic<bool> operationDone{false};
  busy->mu.lock();
  std::thread operation([&] {
    std::this_thread::sleep_for(300ms);
    // It leaves a transaction open when it lets go of the lock.
    Begin(*busy, "INSERT INTO t VALUES (2)");
    operationDone = true;
    busy->mu.unlock();
  });
  CloseAllSessions();
  EXPECT_TRUE(operationDone.load()) << "returned before the running operation finished";
  operation.join();

  EXPECT_EQ(sessionMap().Size(), 0u);
  for (const auto& session : {withCursor, busy, idle}) {
    EXPECT_FALSE(session->Tx);
    EXPECT_FALSE(session->Rows);
    EXPECT_FALSE(session->Db->Exec("SELECT 1").ok()) << "a closed handle refuses statements";
  }
  // The write locks are free and nothing was committed.
  for (RawSqlite* db : {&outside, &outsideBusy}) {
    EXPECT_EQ(db->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (9); COMMIT"), SQLITE_OK);
    EXPECT_EQ(db->One("SELECT group_concat(id) FROM t"), "9");
  }
}

}  // namespace
}  // namespace quorvel::session
