// The sessions as the admin side lists and ends them, on a table with a
// hand-set clock: the order, the JSON (client-chosen texts included), that
// a listing never waits for a session lock, and that an end waits for the
// request working on the session before it rolls back.
#include "admin/sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "support/scratch_dir.hpp"
#include "unit/session/session_fakes.hpp"

namespace quorvel::admin {
namespace {

using namespace std::chrono_literals;
using session::DbSession;
using session::SessionTable;
using session::testing::FakeClock;
using session::testing::ScriptedRandom;

constexpr int64_t kSecond = 1'000'000'000;

class AdminSessions : public ::testing::Test {
 protected:
  AdminSessions() {
    // 2026-03-04T05:06:07.000Z at monotonic 1000 s.
    clock_.SetWall(std::chrono::system_clock::from_time_t(1772600767));
    clock_.SetMono(std::chrono::seconds(1000));
  }

  // A session whose id is `id`, last used at monotonic second `lastUsed`.
  std::shared_ptr<DbSession> Add(std::string_view id, int64_t lastUsed) {
    random_.PushId(id);
    auto [got, session] = table_.GetNewSessionID();
    session->lastUsedNanos = lastUsed * kSecond;
    return session;
  }

  std::vector<uint64_t> Order(const std::vector<SessionView>& views) {
    std::vector<uint64_t> handles;
    for (const SessionView& v : views) handles.push_back(v.handle);
    return handles;
  }

  FakeClock clock_;
  ScriptedRandom random_;
  SessionTable table_{clock_, random_};
};

TEST_F(AdminSessions, OldestTransactionFirstThenRunningStatementsThenLeastRecentlyUsed) {
  auto idleRecent = Add("aaaaaaaaaaaa", 990);
  auto youngTx = Add("bbbbbbbbbbbb", 999);
  youngTx->activity.TransactionBegun(700 * kSecond);
  auto oldTx = Add("cccccccccccc", 999);
  oldTx->activity.TransactionBegun(400 * kSecond);
  auto running = Add("dddddddddddd", 999);
  running->activity.StatementStarted(900 * kSecond, nullptr);
  auto idleLong = Add("eeeeeeeeeeee", 100);
  auto idleTie = Add("ffffffffffff", 100);

  std::vector<SessionView> views = ListSessions(table_, false);
  EXPECT_EQ(Order(views), (std::vector<uint64_t>{oldTx->handle, youngTx->handle, running->handle, idleLong->handle,
                                                 idleTie->handle, idleRecent->handle}));
  ASSERT_EQ(views.size(), 6u);
  EXPECT_EQ(Rfc3339(*views[0].transactionSince), "2026-03-04T04:56:07.000Z");  // 600 s before now
  EXPECT_DOUBLE_EQ(*views[0].transactionFor, 600);
  EXPECT_TRUE(views[0].holdsConnection);
  EXPECT_DOUBLE_EQ(*views[2].statementFor, 100);
  EXPECT_FALSE(views[2].transactionSince);
  EXPECT_FALSE(views[3].holdsConnection);

  // Ending things takes them out of the first groups.
  oldTx->activity.TransactionEnded();
  running->activity.StatementEnded();
  EXPECT_EQ(Order(ListSessions(table_, false)).front(), youngTx->handle);
  EXPECT_EQ(Order(ListSessions(table_, false))[1], idleLong->handle);
}

// One session, every field, client texts that try to break the document,
// and its running statement shown only when asked for; listed while a
// request holds the session's lock.
TEST_F(AdminSessions, JsonEscapesClientTextsAndShowsStatementsOnlyWhenAsked) {
  auto session = Add("AbC4defghijk", 995);
  session->activity.SetLogin("al\"ice\n", "dev\x01\xff");
  session->activity.SetClient("127.0.0.1:40312");
  session->activity.TransactionBegun(940 * kSecond);
  session->activity.CursorOpened(true);
  const std::string sql = "UPDATE t SET secret = 'x\"y' WHERE id = 1";
  session->activity.StatementStarted(998'500'000'000, &sql);
  ASSERT_TRUE(session->mu.try_lock());  // a long statement holds it

  std::string hidden = SessionsJson(ListSessions(table_, false), false);
  EXPECT_EQ(hidden,
            "[\n{\"handle\":\"1\",\"session\":\"AbC4\",\"uid\":\"al\\\"ice\\n\",\"udid\":\"dev\\u0001\\ufffd\","
            "\"client\":\"127.0.0.1:40312\",\"created\":\"2026-03-04T05:06:07.000Z\","
            "\"last_used\":\"2026-03-04T05:06:02.000Z\",\"transaction_open_since\":\"2026-03-04T05:05:07.000Z\","
            "\"transaction_open_for\":60.000,\"cursor_open\":true,\"statement_running_for\":1.500,"
            "\"holds_db_connection\":true}\n]\n");
  std::string shown = SessionsJson(ListSessions(table_, true), true);
  EXPECT_NE(shown.find(",\"statement\":\"UPDATE t SET secret = 'x\\\"y' WHERE id = 1\","), std::string::npos)
      << shown;
  EXPECT_EQ(hidden.find("secret"), std::string::npos);

  session->activity.StatementEnded();
  EXPECT_NE(SessionsJson(ListSessions(table_, true), true).find("\"statement_running_for\":null,\"statement\":null"),
            std::string::npos);
  session->mu.unlock();
  EXPECT_EQ(SessionsJson({}, true), "[]\n");
}

TEST_F(AdminSessions, HandlesAreDecimalNumbersAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<uint64_t> handle;
  };
  const Case cases[] = {{"17", 17},      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}},
                        {"", {}},        {"-1", {}},                           {"+1", {}},
                        {"1x", {}},      {" 1", {}},                           {"AbC4defghijk", {}}};
  for (const Case& c : cases) EXPECT_EQ(ParseHandle(c.text), c.handle) << c.text;
}

// The end takes the session out of the table at once, fires its signal,
// and releases what it holds only once the request working on it lets go
// of the lock: its transaction is then rolled back, its write lock free.
TEST_F(AdminSessions, EndWaitsForTheRequestThenRollsBack) {
  testing::ScratchDir dir;
  const std::string path = dir.File("end.db");
  auto other = Add("otherotherot", 999);
  auto session = Add("endmeendmeen", 999);
  auto handle = db::NewHandle("sqlite", path);
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  session->Db = std::move(handle.value());
  ASSERT_TRUE(runtime::RunSync(session->Db->Exec("CREATE TABLE t (id INTEGER)")).ok());
  auto tx = runtime::RunSync(session->Db->Begin());
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  session->Tx = std::move(tx.value());
  ASSERT_TRUE(runtime::RunSync(session->Tx->Exec("INSERT INTO t VALUES (1)")).ok());
  session->activity.TransactionBegun(900 * kSecond);

  ASSERT_TRUE(session->mu.try_lock());  // a request still works on it
  std::atomic<bool> done{false};
  Ended seen;
  Ended started;
  EXPECT_FALSE(EndSession(table_, 999, {}, [](const Ended&) {}));
  ASSERT_TRUE(EndSession(
      table_, session->handle, [&](const Ended& e) { started = e; },
      [&](const Ended& e) {
        seen = e;
        done = true;
      }));
  EXPECT_TRUE(session->ended.Cancelled());
  EXPECT_EQ(session->ended.Reason(), CancelReason::kSessionEnded);
  EXPECT_EQ(table_.Lookup("endmeendmeen"), nullptr);
  EXPECT_EQ(table_.Lookup("otherotherot"), other);
  EXPECT_EQ(started.idPrefix, "endm");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load()) << "released while a request held the session";
  EXPECT_TRUE(session->Tx);

  session->mu.unlock();
  for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done.load());
  EXPECT_TRUE(seen.rolledBack);
  EXPECT_FALSE(seen.cursorClosed);
  EXPECT_FALSE(session->Tx);
  EXPECT_FALSE(session->Db);
  EXPECT_EQ(session->activity.TransactionSince(), session::SessionActivity::kNone);
  EXPECT_FALSE(other->ended.Cancelled());

  // Rolled back: another connection may write, and finds no row.
  auto check = db::NewHandle("sqlite", path);
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(runtime::RunSync(check.value()->Exec("INSERT INTO t VALUES (2)")).ok());
  auto rows = runtime::RunSync(check.value()->Query("SELECT COUNT(*) FROM t"));
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(runtime::RunSync(rows.value()->Next()).value());
  std::vector<db::Value> values;
  ASSERT_TRUE(rows.value()->Values(values).ok());
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].i, 1);
}

}  // namespace
}  // namespace quorvel::admin
