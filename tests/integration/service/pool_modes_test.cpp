// The two ways of holding database connections (pool = session, the
// default, and pool = shared) on every database, end to end: a whole
// session works the same in both; in shared mode a connection another
// session left in a transaction, an aborted transaction or a half-read
// result is clean before it is used again; idle connections and idle
// sessions go after their time-outs. The server's connection count is read
// from its own metrics (other tests use the same database servers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <tuple>

#include "integration/service/service_fixture.hpp"
#include "support/http_client.hpp"
#include "support/local_system.hpp"

namespace quorvel::service_test {
namespace {

using namespace std::chrono_literals;
using testing::QueryRowsReply;
using testing::ResultReply;

enum class Mode { kSession, kShared };

class PoolModes : public ServiceTest, public ::testing::WithParamInterface<std::tuple<Database, Mode>> {
 protected:
  void SetUp() override { Use(std::get<0>(GetParam())); }
  bool shared() const { return std::get<1>(GetParam()) == Mode::kShared; }

  // A server in this test's mode with the given further settings, and an
  // admin listener whose metrics tell its connection count.
  testing::ServiceProcess* Start(const std::string& settings) {
    adminPort_ = testing::UnusedLoopbackPort();
    testing::ServiceConfig config = Config();
    config.extraServerLines = std::string("pool = ") + (shared() ? "shared" : "session") + "\n" + settings +
                              "admin_listen = 127.0.0.1:" + std::to_string(adminPort_) + "\n";
    return StartServer(config);
  }

  // A gauge of the server's metrics; -1 when it cannot be read.
  double Metric(const std::string& name) {
    testing::HttpClient client;
    testing::HttpReply reply = client.Get("http://127.0.0.1:" + std::to_string(adminPort_) + "/metrics");
    std::smatch m;
    if (std::regex_search(reply.body, m, std::regex("\n" + name + " ([0-9.e+-]+)"))) return std::stod(m[1]);
    return -1;
  }

  // Waits up to `limit` for the metric to reach `value`.
  bool MetricBecomes(const std::string& name, double value, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Metric(name) == value) return true;
      std::this_thread::sleep_for(100ms);
    }
    return Metric(name) == value;
  }

  std::string Begin() const {
    return family() == Family::kMysql ? "START TRANSACTION" : "BEGIN";
  }

  uint16_t adminPort_ = 0;
};

TEST_P(PoolModes, AWholeSessionWorksTheSame) {
  std::string t = NumberTable("modes", 3);
  ASSERT_TRUE(Start("max_db_connections = 2\n"));
  auto client = LoggedIn();
  auto other = LoggedIn();
  RunSteps(*client, {
                        {Op::kQuery, "SELECT n, s FROM " + t + " ORDER BY n", QueryRow(1)},
                        // A statement while the cursor is open, and another session's too.
                        {Op::kExecute, "INSERT INTO " + t + " (n, s) VALUES (4, 's4')", Done("Execute")},
                        {Op::kFetch, "", FetchRow(2)},
                        {Op::kBeginTrans, "", Done("BeginTrans")},
                        {Op::kExecute, "INSERT INTO " + t + " (n, s) VALUES (5, 's5')", Done("Execute")},
                        {Op::kRollbackTrans, "", Done("RollbackTrans")},
                        {Op::kFetch, "", FetchRow(3)},
                        {Op::kEndQuery, "", Done("EndQuery")},
                        {Op::kBeginTrans, "", Done("BeginTrans")},
                        {Op::kExecute, "INSERT INTO " + t + " (n, s) VALUES (6, 's6')", Done("Execute")},
                        {Op::kCommitTrans, "", Done("CommitTrans")},
                        {Op::kQueryRows, "SELECT n, s FROM " + t + " WHERE n > 3 ORDER BY n",
                         QueryRowsReply(true, "", std::vector<testing::Row>{NumberRow(4), NumberRow(6)})},
                    });
  EXPECT_EQ(other->Execute("UPDATE " + t + " SET s = 'x' WHERE n = 1"), Done("Execute"));
  EXPECT_EQ(client->Logout(), Done("Logout"));
  EXPECT_EQ(other->Logout(), Done("Logout"));
  EXPECT_LE(Metric("quorvel_db_connections_open"), 2);
  EXPECT_EQ(Metric("quorvel_db_transactions_open"), 0);
  EXPECT_EQ(Metric("quorvel_db_cursors_open"), 0);
}

// With one connection for everybody, what one session leaves on it must be
// gone before the next statement runs on it.
TEST_P(PoolModes, ASharedConnectionIsCleanForTheNextStatement) {
  if (!shared()) GTEST_SKIP() << "a session's own connections keep what it left on them";
  std::string t = Table("clean", "n INTEGER");
  ASSERT_TRUE(Start("max_db_connections = 1\n"));
  auto a = LoggedIn();
  auto b = LoggedIn();

  // A raw BEGIN through Execute: rolled back when its statement ends, so the
  // next statement (on the same connection) commits on its own.
  EXPECT_EQ(a->Execute(Begin()), Done("Execute"));
  EXPECT_EQ(a->Execute("INSERT INTO " + t + " (n) VALUES (1)"), Done("Execute"));
  EXPECT_EQ(Count(t), "1") << "the insert ran inside the transaction another statement left open";
  EXPECT_EQ(b->Execute("INSERT INTO " + t + " (n) VALUES (2)"), Done("Execute"));

  // An aborted transaction (one text: the transaction begins, then fails).
  if (family() != Family::kMysql) {  // MariaDB takes one statement per text here
    std::string failing = family() == Family::kPostgres ? "BEGIN; SELECT 1 / 0" : "BEGIN; SELECT nosuchcolumn FROM " + t;
    EXPECT_NE(a->Execute(failing), Done("Execute"));
    EXPECT_EQ(b->Execute("INSERT INTO " + t + " (n) VALUES (3)"), Done("Execute"));
    EXPECT_EQ(Count(t), "3");
  }

  // A result read halfway and ended: the connection serves the next one.
  const std::string big =
      family() == Family::kPostgres
          ? "SELECT g AS n FROM generate_series(1, 200000) g"
          : "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 200000) SELECT n FROM g";
  EXPECT_EQ(a->Query(big), testing::QueryReply("Query", true, "", testing::Row{{"N", "1"}}));
  EXPECT_EQ(a->Fetch(), testing::QueryReply("Fetch", true, "", testing::Row{{"N", "2"}}));
  EXPECT_EQ(a->EndQuery(), Done("EndQuery"));
  EXPECT_EQ(b->QueryRows("SELECT n FROM " + t + " WHERE n = 2"),
            QueryRowsReply(true, "", std::vector<testing::Row>{{{"N", "2"}}}));
  EXPECT_LE(Metric("quorvel_db_connections_open"), 1);
}

TEST_P(PoolModes, IdleConnectionsCloseAfterDbIdleTimeout) {
  ASSERT_TRUE(Start("db_idle_timeout = 1\n"));
  std::vector<std::unique_ptr<testing::SoapClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(LoggedIn());
    EXPECT_EQ(clients.back()->Execute("SELECT 1"), Done("Execute"));
  }
  EXPECT_GE(Metric("quorvel_db_connections_open"), 1);
  EXPECT_TRUE(MetricBecomes("quorvel_db_connections_open", 0, 5s)) << "idle connections stayed open";
  // The sessions go on: a connection is opened again when needed.
  EXPECT_EQ(clients[0]->Execute("SELECT 1"), Done("Execute"));
}

TEST_P(PoolModes, AnIdleSessionGoesAndItsTransactionIsRolledBack) {
  std::string t = Table("idle", "n INTEGER");
  auto* server = Start("session_idle_timeout = 1\n");
  ASSERT_TRUE(server);
  auto a = LoggedIn();
  ASSERT_EQ(a->BeginTrans(), Done("BeginTrans"));
  ASSERT_EQ(a->Execute("INSERT INTO " + t + " (n) VALUES (1)"), Done("Execute"));
  EXPECT_TRUE(server->WaitForLog("session delted " + a->sessionId() + "\n", 10s));
  EXPECT_TRUE(MetricBecomes("quorvel_db_transactions_open", 0, 5s));
  EXPECT_EQ(Count(t), "0") << "the abandoned transaction was not rolled back";
  EXPECT_EQ(a->Execute("SELECT 1"), ResultReply("Execute", false, "session map broken"));
  // Its row locks went with it: another session writes at once.
  auto b = LoggedIn();
  EXPECT_EQ(b->Execute("INSERT INTO " + t + " (n) VALUES (2)"), Done("Execute"));
}

// Every driver name in both modes, through the service alone (an in-memory
// SQLite database is the server's own): a session with a cursor, statements
// beside it and transactions; in shared mode, a raw BEGIN left on the one
// connection is gone before the next statement.
class DriverNames : public PoolModes {};

TEST_P(DriverNames, ServesASessionAndHandsBackCleanConnections) {
  ASSERT_TRUE(Start(shared() ? "max_db_connections = 1\n" : "max_db_connections = 2\n"));
  const std::string t = "svc_names_" + std::to_string(getpid()) + "_" + std::get<0>(GetParam()).label +
                        (shared() ? "_shared" : "_session");
  auto a = LoggedIn();
  auto b = LoggedIn();
  (void)a->Execute("DROP TABLE " + t);  // left over from a crashed run
  ASSERT_EQ(a->Execute("CREATE TABLE " + t + " (n INTEGER, s VARCHAR(100))"), Done("Execute"));
  RunSteps(*a, {
                   {Op::kExecute, "INSERT INTO " + t + " (n, s) VALUES (1, 's1'), (2, 's2'), (3, 's3')",
                    Done("Execute")},
                   {Op::kQuery, "SELECT n, s FROM " + t + " ORDER BY n", QueryRow(1)},
                   {Op::kExecute, "INSERT INTO " + t + " (n, s) VALUES (4, 's4')", Done("Execute")},
                   {Op::kFetch, "", FetchRow(2)},
                   {Op::kBeginTrans, "", Done("BeginTrans")},
                   {Op::kExecute, "INSERT INTO " + t + " (n, s) VALUES (5, 's5')", Done("Execute")},
                   {Op::kRollbackTrans, "", Done("RollbackTrans")},
                   {Op::kBeginTrans, "", Done("BeginTrans")},
                   {Op::kExecute, "INSERT INTO " + t + " (n, s) VALUES (6, 's6')", Done("Execute")},
                   {Op::kCommitTrans, "", Done("CommitTrans")},
                   {Op::kFetch, "", FetchRow(3)},
                   {Op::kEndQuery, "", Done("EndQuery")},
               });
  EXPECT_EQ(b->QueryRows("SELECT n, s FROM " + t + " WHERE n > 3 ORDER BY n"),
            QueryRowsReply(true, "", std::vector<testing::Row>{NumberRow(4), NumberRow(6)}));
  if (shared()) {
    // The raw BEGIN is rolled back when its statement hands the connection
    // back: the insert after it commits on its own, so the ROLLBACK after
    // that (refused by SQLite, which has no transaction to end) cannot undo it.
    EXPECT_EQ(a->Execute(Begin()), Done("Execute"));
    EXPECT_EQ(a->Execute("INSERT INTO " + t + " (n, s) VALUES (7, 's7')"), Done("Execute"));
    (void)a->Execute("ROLLBACK");
    EXPECT_EQ(b->QueryRows("SELECT n, s FROM " + t + " WHERE n = 7"),
              QueryRowsReply(true, "", std::vector<testing::Row>{NumberRow(7)}));
  }
  EXPECT_EQ(b->Execute("DROP TABLE " + t), Done("Execute"));
  EXPECT_EQ(a->Logout(), Done("Logout"));
  EXPECT_EQ(b->Logout(), Done("Logout"));
  EXPECT_EQ(Metric("quorvel_db_transactions_open"), 0);
  EXPECT_EQ(Metric("quorvel_db_cursors_open"), 0);
}

std::string ModeName(const ::testing::TestParamInfo<std::tuple<Database, Mode>>& info) {
  return std::get<0>(info.param).label + (std::get<1>(info.param) == Mode::kShared ? "_shared" : "_session");
}

INSTANTIATE_TEST_SUITE_P(Databases, PoolModes,
                         ::testing::Combine(::testing::ValuesIn(AllDatabases()),
                                            ::testing::Values(Mode::kSession, Mode::kShared)),
                         ModeName);

INSTANTIATE_TEST_SUITE_P(Databases, DriverNames,
                         ::testing::Combine(::testing::ValuesIn(EveryDriverName()),
                                            ::testing::Values(Mode::kSession, Mode::kShared)),
                         ModeName);

}  // namespace
}  // namespace quorvel::service_test

