// The signals of the server's life, on the real binary: SIGHUP reopens the
// log file under load without losing or splitting a line; SIGTERM lets
// requests in flight finish, rolls back what no client committed and ends
// with status 0; a second SIGTERM ends the process at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/globals.hpp"
#include "db/access.hpp"
#include "db/handle.hpp"
#include "support/local_system.hpp"
#include "support/scratch_dir.hpp"
#include "support/servers.hpp"
#include "support/soap_client.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::SoapClient;

// ---- SIGHUP ----

TEST(Sighup, RotationUnderLoadLosesAndSplitsNoLine) {
  // Each client notes the session ids it was given. Afterwards the current log and its rotated
  // copies are read back and matched against those ids, so a line lost, repeated or cut shows as a
  // wrong count or a malformed line.
  ScratchDir dir;
  const std::string log = dir.File("quorvel.log");
  ServiceConfig config;
  config.db = "sqlite";
  config.constr = dir.File("demo.db");
  config.extraServerLines = "logfile = " + log + "\n";
  auto server = ServiceProcess::Start(config);
  ASSERT_TRUE(server);

  // Clients log in and out as fast as they can; each session writes a
  // "session created" and a "session ... deleted" line.
  constexpr int kClients = 4;
  // Bounds the load even if the machine is very fast: at most 4 x 5000 = 20000 sessions.
  constexpr int kMostPerClient = 5000;
  std::atomic<bool> stop{false};
  // Sized before the threads start. Each thread appends only to its own element, and the main
  // thread reads them after the joins, so no lock is needed.
  std::vector<std::vector<std::string>> ids(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      SoapClient client(server->Url());
      for (int i = 0; i < kMostPerClient && !stop.load(); ++i) {
        // A failed login ends this client without a failure of its own; the checks on files and
        // session count at the end catch a load that became too thin.
        if (client.Login().status != 200 || client.sessionId().empty()) return;
        ids[c].push_back(client.sessionId());
        client.Logout();
      }
    });
  }

  // Rotates as logrotate does: rename, then SIGHUP; the next rotation
  // waits until the server has switched files.
  constexpr int kRotations = 5;
  int rotated = 0;
  for (int r = 1; r <= kRotations; ++r) {
    std::this_thread::sleep_for(150ms);
    // Renaming does not disturb a descriptor that is already open: until the server reopens its
    // log, its lines keep going to the renamed file. That is why lines written between the rename
    // and the reopening must turn up there.
    ASSERT_EQ(std::rename(log.c_str(), (log + "." + std::to_string(r)).c_str()), 0);
    server->process().Signal(SIGHUP);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The rename has moved any earlier "reopened" line away with the old file, so a match in
    // quorvel.log can only come from this rotation.
    while (dir.Read("quorvel.log").find("SIGHUP: log file reopened") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(dir.Read("quorvel.log").find("SIGHUP: log file reopened"), std::string::npos);
    rotated = r;
  }
  // Gives the clients time to write to the file opened by the last rotation before they are
  // stopped.
  std::this_thread::sleep_for(150ms);
  stop = true;
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(rotated, kRotations);

  // Every line whole, in exactly one file; every session's two lines there.
  static const std::regex wholeLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*)");
  // The leading dot demands a character before the timestamp. A line's own prefix therefore does
  // not match, and only a second prefix further in, from two lines run together, does.
  static const std::regex prefixInside(R"(.\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::map<std::string, int> created, deleted;
  int filesWithSessions = 0;
  // Five rotations leave six files: quorvel.log.1 to quorvel.log.5, then the current quorvel.log
  // as the sixth.
  for (int r = 1; r <= kRotations + 1; ++r) {
    const std::string name = r <= kRotations ? "quorvel.log." + std::to_string(r) : "quorvel.log";
    SCOPED_TRACE(name);
    const std::string text = dir.Read(name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "a line cut at the end";
    std::istringstream in(text);
    int sessionsHere = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_match(line, wholeLine)) << line;
      EXPECT_FALSE(std::regex_search(line, prefixInside)) << "two lines mixed: " << line;
      std::smatch m;
      static const std::regex createdLine(R"(.* session created (\w+))");
      static const std::regex deletedLine(R"(.* session (\w+) deleted)");
      if (std::regex_match(line, m, createdLine)) ++created[m[1]], ++sessionsHere;
      if (std::regex_match(line, m, deletedLine)) ++deleted[m[1]];
    }
    if (sessionsHere > 0) ++filesWithSessions;
  }
  // One of the six files may lack a "created" line, but no more than one.
  EXPECT_GE(filesWithSessions, kRotations) << "the load did not span the rotations";
  size_t sessions = 0;
  for (const auto& clientIds : ids) {
    sessions += clientIds.size();
    for (const std::string& id : clientIds) {
      // operator[] adds a missing id with count 0, so a lost line fails here as 0 against 1. It
      // also means that `created` now holds every id the clients know, and the size check below
      // can differ only through ids that no client had.
      EXPECT_EQ(created[id], 1) << id;
      EXPECT_EQ(deleted[id], 1) << id;
    }
  }
  EXPECT_EQ(created.size(), sessions) << "lines of sessions no client had";
  // Keeps the test from passing on next to no traffic.
  EXPECT_GT(sessions, 100u);
}

// ---- SIGTERM, on PostgreSQL ----

class StopOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    constr_ = testing::ServerSetting("PG_CONNSTR");
    if (constr_.empty()) GTEST_SKIP() << "PG_CONNSTR is not set: database servers not started";
    config::Globals.MaxRows = 0;
    auto handle = db::NewHandle("postgres", constr_);
    ASSERT_TRUE(handle.ok()) << handle.status().message();
    handle_ = std::move(handle.value());
    table_ = "lifecycle_stop_" + std::to_string(::getpid());
    (void)db::ExecuteSql(*handle_, nullptr, "DROP TABLE " + table_);
    Exec("CREATE TABLE " + table_ + " (id INTEGER PRIMARY KEY, v TEXT)");
    Exec("INSERT INTO " + table_ + " VALUES (1, 'before')");
  }
  // The server goes first: a session of its that still held a lock on the table would make DROP
  // TABLE wait. After a skipped SetUp both pointers are null and nothing is done.
  void TearDown() override {
    if (server_) server_->Kill();
    if (handle_) (void)runtime::RunSync(db::ExecuteSql(*handle_, nullptr, "DROP TABLE " + table_));
  }

  // A failed assertion here leaves only this helper; the calling test records the failure and
  // carries on.
  void Exec(const std::string& sql) {
    Status status = runtime::RunSync(db::ExecuteSql(*handle_, nullptr, sql));
    ASSERT_TRUE(status.ok()) << sql << ": " << status.message();
  }
  // Gives the first column of each row, with "" for a row without columns. A failed query is
  // recorded as a failure and yields an empty vector.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = runtime::RunSync(db::QueryAndFetchAll(*handle_, nullptr, sql));
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
    if (rows.ok()) {
      for (const auto& row : rows->ArrayOfCol) out.push_back(row.Col.empty() ? "" : row.Col[0].Value);
    }
    return out;
  }
  // Waits until PostgreSQL runs a statement containing `marker`.
  bool RunningOnServer(const std::string& marker) {
    // The polling query contains the marker in its own text and is active while it runs, so
    // without the exclusion of pg_stat_activity it would count itself. The count must be exactly
    // 1, so a marker has to be unique to one running statement.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Column("SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker +
                 "%' AND query NOT LIKE '%pg_stat_activity%'") == std::vector<std::string>{"1"}) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void StartServer(int shutdownTimeout) {
    ServiceConfig config;
    config.db = "postgres";
    config.constr = constr_;
    config.extraServerLines = "shutdown_timeout = " + std::to_string(shutdownTimeout) + "\n";
    server_ = ServiceProcess::Start(config);
    // Ends only this helper when the start fails, which is why the tests check server_ again
    // before using it.
    ASSERT_TRUE(server_);
  }
  std::unique_ptr<SoapClient> LoggedIn() {
    auto client = std::make_unique<SoapClient>(server_->Url());
    EXPECT_EQ(client->Login().body, testing::ResultReply("Login", true));
    return client;
  }

  std::string constr_;
  std::string table_;
  // The test's own access to the database, apart from the server's sessions, so it sees only what
  // those have committed.
  std::unique_ptr<db::Handle> handle_;
  std::unique_ptr<ServiceProcess> server_;
};

TEST_F(StopOnPostgres, RequestsInFlightFinishOpenTransactionsRollBackExitZero) {
  // Well above the 3 s that the request in flight sleeps, so a stop that takes the full 10 s must
  // have waited for something else, such as the idle sessions.
  constexpr int kShutdownTimeout = 10;
  StartServer(kShutdownTimeout);
  ASSERT_TRUE(server_);

  // A client that committed its work, and one that left its transaction
  // open holding a row lock.
  auto committer = LoggedIn();
  EXPECT_EQ(committer->BeginTrans(), testing::ResultReply("BeginTrans", true));
  EXPECT_EQ(committer->Execute("INSERT INTO " + table_ + " VALUES (3, 'committed')"),
            testing::ResultReply("Execute", true));
  EXPECT_EQ(committer->CommitTrans(), testing::ResultReply("CommitTrans", true));
  // This client neither commits nor logs out, so its inserted row 2 and its lock on row 1 are left
  // for the server's stop to undo.
  auto holder = LoggedIn();
  EXPECT_EQ(holder->BeginTrans(), testing::ResultReply("BeginTrans", true));
  EXPECT_EQ(holder->Execute("INSERT INTO " + table_ + " VALUES (2, 'uncommitted')"),
            testing::ResultReply("Execute", true));
  EXPECT_EQ(holder->Execute("UPDATE " + table_ + " SET v = 'locked' WHERE id = 1"),
            testing::ResultReply("Execute", true));

  // A request in flight when the signal comes.
  auto sleeper = LoggedIn();
  std::future<std::string> slept = std::async(std::launch::async, [&] {
    return sleeper->QueryRows("SELECT 'slept' AS s FROM pg_sleep(3) AS inflight_marker");
  });
  // Without this wait the signal could arrive before the request did, and the test would not cover
  // a request in flight.
  ASSERT_TRUE(RunningOnServer("inflight_marker"));

  const auto signalled = std::chrono::steady_clock::now();
  server_->process().Signal(SIGTERM);
  // Accepting stops at once, while the request still runs.
  bool refused = false;
  // Up to 200 x 10 ms = 2 s, which is less than the 3 s sleep of the query, so the check that the
  // request is still running stays meaningful.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !testing::AcceptsConnections(server_->port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "still accepting connections 2 s after SIGTERM";
  // A zero wait only asks for the state: `timeout` means that the reply has not come yet.
  EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout) << "the request ended before accepting stopped";

  ASSERT_EQ(slept.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(slept.get(), testing::QueryRowsReply(true, "", std::vector<testing::Row>{{{"S", "slept"}}}));
  ASSERT_TRUE(server_->process().WaitForExit(30s));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::seconds(kShutdownTimeout)) << "the stop waited past its time-out";
  testing::ProcessResult result = server_->process().Result();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The three are the committer, the holder and the sleeper, none of which logged out.
  EXPECT_NE(result.err.find("closing 3 sessions"), std::string::npos) << result.err;

  // Seen from another connection: the open transaction is gone, rolled
  // back with its lock released; committed work stays.
  EXPECT_EQ(Column("SELECT id || ':' || v FROM " + table_ + " ORDER BY id"),
            (std::vector<std::string>{"1:before", "3:committed"}));
  // If the row lock had outlived the server, the UPDATE would fail after 2 s instead of hanging
  // the test.
  Exec("SET lock_timeout = '2s'");
  Exec("UPDATE " + table_ + " SET v = 'after' WHERE id = 1");
}

TEST_F(StopOnPostgres, SecondSigtermEndsAtOnce) {
  // The 60 s time-out and the 20 s query both far exceed the 5 s allowed after the second signal,
  // so neither of them can be what ends the process in time.
  StartServer(60);
  ASSERT_TRUE(server_);
  auto sleeper = LoggedIn();
  // Cut off by the second signal: its reply is no concern here.
  std::future<testing::HttpReply> slept = std::async(std::launch::async, [&] {
    return sleeper->Send("QueryRows", {{"sql", "SELECT 1 FROM pg_sleep(20) AS second_signal_marker"}, {"maxRows", "0"}});
  });
  ASSERT_TRUE(RunningOnServer("second_signal_marker"));

  server_->process().Signal(SIGTERM);
  // Two SIGTERMs pending together merge into one, so the second is sent only after the log shows
  // that the first was handled.
  ASSERT_TRUE(server_->WaitForLog("SIGTERM: stopping"));
  EXPECT_FALSE(server_->process().WaitForExit(500ms)) << "the first SIGTERM must wait for the request";
  const auto again = std::chrono::steady_clock::now();
  server_->process().Signal(SIGTERM);
  ASSERT_TRUE(server_->process().WaitForExit(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 3s);
  testing::ProcessResult result = server_->process().Result();
  // The process must die of the signal itself, not exit with a status, so that whoever started it
  // can tell a cut-off stop from the orderly one that ends with 0.
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.termSignal, SIGTERM);
  EXPECT_NE(result.err.find("SIGTERM again: stopping at once"), std::string::npos) << result.err;
  slept.wait();  // its connection went with the process
}

}  // namespace
}  // namespace quorvel
