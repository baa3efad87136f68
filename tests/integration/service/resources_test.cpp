// What the server's sessions hold on the database, counted on PostgreSQL by
// the application name that the server's connection string gives its
// connections: a replaced cursor and a dropped transaction let go of their
// connections, and Logout and a failed Login leave none behind.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "integration/service/service_fixture.hpp"

namespace quorvel::service_test {
namespace {

using namespace std::chrono_literals;
using testing::FaultReply;
using testing::ResultReply;
using testing::SoapClient;

class PostgresConnections : public ServiceTest {
 protected:
  void SetUp() override {
    Use(kPostgres);
    application_ = "svc_conns_" + std::to_string(getpid());
  }

  testing::ServiceConfig Tagged() const {
    testing::ServiceConfig config = Config();
    config.constr += " application_name=" + application_;
    return config;
  }

  // The server's connections open right now.
  int Connections() {
    auto rows = Values("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = '" + application_ + "'");
    return rows.size() == 1 && rows[0].size() == 1 ? std::stoi(rows[0][0]) : -1;
  }

  // The count once it has dropped to `most` or less, waiting up to five
  // seconds for it (a closed connection's backend leaves a moment later).
  int SettlesAtMost(int most) {
    int now = Connections();
    for (int i = 0; i < 100 && now > most; ++i) {
      std::this_thread::sleep_for(50ms);
      now = Connections();
    }
    return now;
  }

  std::string application_;
};

TEST_F(PostgresConnections, ReplacedCursorsAndDroppedTransactionsLetGo) {
  std::string table = NumberTable("conns", 3);
  ASSERT_TRUE(StartServer(Tagged()));
  auto client = LoggedIn();
  const std::string all = "SELECT n, s FROM " + table + " ORDER BY n";
  // Each Query pins a connection with its cursor; the cursor it replaces
  // must give its own back.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(client->Query(all), QueryRow(1));
  EXPECT_LE(SettlesAtMost(3), 3) << "one pinned by the cursor, at most two idle";
  // Each BeginTrans pins a connection; the transaction it drops must let go.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(client->BeginTrans(), Done("BeginTrans"));
    ASSERT_EQ(client->Execute("UPDATE " + table + " SET s = s WHERE n = " + std::to_string(i % 3 + 1)),
              Done("Execute"));
  }
  EXPECT_LE(SettlesAtMost(4), 4) << "cursor and transaction pinned, at most two idle";
  EXPECT_EQ(client->Fetch(), FetchRow(2)) << "the cursor outlived all of it";

  EXPECT_EQ(client->Logout(), Done("Logout"));
  EXPECT_EQ(SettlesAtMost(0), 0) << "Logout leaves no connection open";
  EXPECT_EQ(Values("SELECT s FROM " + table + " ORDER BY n"),
            (std::vector<std::vector<std::string>>{{"s1"}, {"s2"}, {"s3"}}));
}

TEST_F(PostgresConnections, FailedLoginsLeaveNoConnection) {
  std::string users = PasswordTable("conn_users");
  testing::ServiceConfig config = Tagged();
  config.authTableName = users;
  auto* server = StartServer(config);
  ASSERT_TRUE(server);
  for (int i = 0; i < 5; ++i) {
    SoapClient client(server->Url());
    EXPECT_EQ(client.Login("alice", "wrong").body, FaultReply("auth to " + users + " faild.\n"));
    EXPECT_EQ(client.Login("nobody", "secret").body, FaultReply("fetch to " + users + " faild.\n"));
  }
  EXPECT_EQ(SettlesAtMost(0), 0);
  SoapClient alice(server->Url());
  ASSERT_EQ(alice.Login("alice", "secret").body, ResultReply("Login", true));
  EXPECT_LE(SettlesAtMost(1), 1);
  EXPECT_EQ(alice.Logout(), Done("Logout"));
  EXPECT_EQ(SettlesAtMost(0), 0);
}

// Execute waits for PostgreSQL without a thread; what it answers must not
// change for that: a connection the server ended meanwhile is replaced, a
// result too large for one read is waited for to its end, and a slow
// statement holds up neither the session's other requests nor other clients.
TEST_F(PostgresConnections, ExecuteWithoutAThreadAnswersAsBefore) {
  auto* server = StartServer(Tagged());
  ASSERT_TRUE(server);
  auto client = LoggedIn();
  ASSERT_EQ(client->Execute("SELECT 1"), Done("Execute"));  // leaves an idle connection
  ASSERT_EQ(Values("SELECT COUNT(pg_terminate_backend(pid, 60000)) FROM pg_stat_activity WHERE application_name = '" +
                   application_ + "'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(client->Execute("SELECT 2"), Done("Execute")) << "retried on a fresh connection";
  EXPECT_EQ(client->Execute("SELECT g, repeat('x', 500) FROM generate_series(1, 100000) g"), Done("Execute"));

  auto other = LoggedIn();
  ASSERT_EQ(other->Execute("SELECT 1"), Done("Execute"));
  std::thread slow([&] { EXPECT_EQ(client->Execute("SELECT pg_sleep(3)"), Done("Execute")); });
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(other->Execute("SELECT 3"), Done("Execute"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "another session waited for the slow one";
  slow.join();
  EXPECT_EQ(client->Logout(), Done("Logout"));
  EXPECT_EQ(other->Logout(), Done("Logout"));
  EXPECT_EQ(SettlesAtMost(0), 0);
}

}  // namespace
}  // namespace quorvel::service_test
