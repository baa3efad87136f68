// Database failover as operators meet it: a PostgreSQL primary and its
// streaming standby on loopback (tests/servers/pg_failover.sh, servers of this
// program's own), one quorvel server per pool mode on a connection string that
// names both (target_session_attrs=read-write), and client sessions in each.
// The primary stops (once in an orderly way, once as in a crash), the standby
// is promoted, and then:
//  - sessions outside a transaction carry on without a failed statement, one
//    sent while no primary answered included (it waits for the new primary);
//  - a session inside a transaction is told that its transaction was rolled
//    back, CommitTrans too, and nothing of it is on the new primary;
//  - /readyz says 503 while no primary answers and 200 after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/soap_client.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ParseAnswer;
using testing::SoapClient;

const std::string kScript = std::string(QUORVEL_SOURCE_DIR) + "/tests/servers/pg_failover.sh";

bool ServersRequired() {
  const char* require = std::getenv("QUORVEL_REQUIRE_SERVERS");
  return require && std::string(require) == "1";
}

// The primary and the standby, removed with their data when it goes.
class ServerPair {
 public:
  ~ServerPair() {
    if (started_) Script({"stop"});
  }

  // False (with the script's output in `why`) when they did not start.
  bool Start(std::string& why) {
    testing::ProcessResult r = Script({"start"});
    started_ = true;
    why = r.out + r.err;
    if (!r.exited || r.exitStatus != 0) return false;
    std::ifstream env(dir_.File("pair.env"));
    std::string line;
    while (std::getline(env, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return !env_["PORT_A"].empty() && !env_["PORT_B"].empty();
  }

  // Runs a command of the script; fails the test when it fails.
  void Do(const std::vector<std::string>& args) {
    testing::ProcessResult r = Script(args);
    EXPECT_TRUE(r.exited && r.exitStatus == 0) << args[0] << " failed:\n" << r.out << r.err;
  }

  std::string ConnStr() {
    return "host=127.0.0.1,127.0.0.1 port=" + env_["PORT_A"] + "," + env_["PORT_B"] +
           " user=postgres dbname=quorvel target_session_attrs=read-write connect_timeout=10";
  }

 private:
  testing::ProcessResult Script(std::vector<std::string> args) {
    args.insert(args.begin() + 1, dir_.path());
    args.insert(args.begin(), kScript);
    return testing::RunProcess("/bin/bash", args, 180s);
  }

  testing::ScratchDir dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

// One quorvel server and its sessions.
struct Server {
  std::string mode;  // pool = ...
  std::unique_ptr<testing::ServiceProcess> process;
  uint16_t adminPort = 0;
  std::vector<std::unique_ptr<SoapClient>> idle;  // sessions outside a transaction
  std::unique_ptr<SoapClient> waiter;             // sends a statement while no primary answers
  std::unique_ptr<SoapClient> inTx;               // has a transaction open across the failover

  std::unique_ptr<SoapClient> LoggedIn() {
    auto client = std::make_unique<SoapClient>(process->Url());
    testing::HttpReply reply = client->Login();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(ParseAnswer(reply.body).result) << reply.body;
    return client;
  }

  // The status and body of /readyz.
  std::pair<long, std::string> Readiness() {
    testing::HttpClient http;
    testing::HttpReply reply = http.Get("http://127.0.0.1:" + std::to_string(adminPort) + "/readyz");
    return {reply.status, reply.body};
  }

  // Polls /readyz until it answers `status`; false after `limit`.
  bool ReadinessBecomes(long status, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (Readiness().first == status) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
};

// A statement that must succeed; its answer otherwise.
void ExpectDone(const std::string& body, const std::string& what) {
  Answer a = ParseAnswer(body);
  EXPECT_TRUE(a.envelope && !a.fault && a.result) << what << ": " << a.error << a.faultString << "\n" << body;
}

std::string Insert(const std::string& who) { return "INSERT INTO failover_rows (who) VALUES ('" + who + "')"; }

// The rows of failover_rows named `who` (0 or 1 expected).
size_t RowsOf(SoapClient& client, const std::string& who) {
  Answer a = ParseAnswer(client.QueryRows("SELECT who FROM failover_rows WHERE who = '" + who + "'"));
  EXPECT_TRUE(a.result) << a.error;
  return a.rows ? a.rows->size() : 0;
}

struct Round {
  const char* name;
  const char* stopMode;  // pg_ctl stop -m
};

TEST(Failover, ClientsCarryOnAndOpenTransactionsAreRolledBack) {
  ServerPair pair;
  std::string why;
  if (!pair.Start(why)) {
    if (ServersRequired()) FAIL() << "the primary and standby did not start:\n" << why;
    GTEST_SKIP() << "no PostgreSQL primary and standby: " << why;
  }

  std::vector<Server> servers;
  for (const char* mode : {"session", "shared"}) {
    Server& s = servers.emplace_back();
    s.mode = mode;
    testing::ServiceConfig config;
    config.db = "postgres";
    config.constr = pair.ConnStr();
    config.extraServerLines = std::string("pool = ") + mode +
                              "\nadmin_listen = 127.0.0.1:0\ndb_reconnect_wait = 60\n";
    s.process = testing::ServiceProcess::Start(config);
    ASSERT_TRUE(s.process);
    ASSERT_TRUE(s.process->WaitForLog("admin listener at"));
    std::smatch m;
    std::string log = s.process->Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("admin listener at 127\\.0\\.0\\.1:([0-9]+)"))) << log;
    s.adminPort = static_cast<uint16_t>(std::stoi(m[1]));
    for (int i = 0; i < 2; ++i) s.idle.push_back(s.LoggedIn());
    s.waiter = s.LoggedIn();
    s.inTx = s.LoggedIn();
  }
  ExpectDone(servers[0].idle[0]->Execute("CREATE TABLE failover_rows (who text)"), "create");
  // Connections to the first primary for every session: two each for the
  // idle ones (a statement while a cursor is open).
  for (Server& s : servers) {
    for (auto& client : s.idle) {
      Answer first = ParseAnswer(client->Query("SELECT 1 UNION ALL SELECT 2"));
      EXPECT_TRUE(first.result && first.row) << first.error;
      ExpectDone(client->Execute("SELECT 3"), "a statement beside the cursor");
      ExpectDone(client->EndQuery(), "EndQuery");
    }
    ExpectDone(s.waiter->Execute("SELECT 1"), "waiter");
  }

  const Round rounds[] = {{"orderly stop", "fast"}, {"crash", "immediate"}};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    if (&round != &rounds[0]) pair.Do({"rejoin"});  // the old primary follows the new one
    for (Server& s : servers) {
      ASSERT_EQ(s.Readiness().first, 200) << s.mode << ": " << s.Readiness().second;
      ExpectDone(s.inTx->BeginTrans(), "BeginTrans");
      ExpectDone(s.inTx->Execute(Insert(std::string("tx ") + s.mode + " " + round.name)), "in the transaction");
    }

    pair.Do({"stop-primary", round.stopMode});
    for (Server& s : servers) {
      EXPECT_TRUE(s.ReadinessBecomes(503, 30s)) << s.mode << ": ready without a primary";
      std::pair<long, std::string> ready = s.Readiness();
      EXPECT_EQ(ready.second.rfind("not ready: database: ", 0), 0u) << ready.second;
      // The state of now, not a check that waited for the reconnect wait.
      EXPECT_EQ(ready.second.find("no database connection within"), std::string::npos) << ready.second;
    }
    // A statement while no primary answers waits for the new one.
    std::vector<std::string> waited(servers.size());
    std::vector<std::thread> waiting;
    for (size_t i = 0; i < servers.size(); ++i) {
      std::string sql = Insert(std::string("window ") + servers[i].mode + " " + round.name);
      waiting.emplace_back([&, i, sql] { waited[i] = servers[i].waiter->Execute(sql); });
    }
    std::this_thread::sleep_for(500ms);
    pair.Do({"promote"});
    for (Server& s : servers) EXPECT_TRUE(s.ReadinessBecomes(200, 60s)) << s.mode << ": " << s.Readiness().second;
    for (std::thread& t : waiting) t.join();

    for (size_t i = 0; i < servers.size(); ++i) {
      Server& s = servers[i];
      SCOPED_TRACE(s.mode);
      ExpectDone(waited[i], "the statement sent while no primary answered");
      for (size_t k = 0; k < s.idle.size(); ++k) {
        std::string who = std::string("idle ") + s.mode + " " + round.name + " " + std::to_string(k);
        ExpectDone(s.idle[k]->Execute(Insert(who)), "an idle session's first statement");
        EXPECT_EQ(RowsOf(*s.idle[k], who), 1u);
      }

      // The transaction: its statements and its commit say it was rolled back.
      Answer next = ParseAnswer(s.inTx->Execute("SELECT 1"));
      EXPECT_FALSE(next.result);
      EXPECT_NE(next.error.find("the transaction was rolled back by the database"), std::string::npos) << next.error;
      Answer commit = ParseAnswer(s.inTx->CommitTrans());
      EXPECT_FALSE(commit.result) << "a transaction of the old primary was reported committed";
      EXPECT_EQ(commit.error.rfind("transaction rolled back: ", 0), 0u) << commit.error;
      EXPECT_EQ(RowsOf(*s.idle[0], std::string("tx ") + s.mode + " " + round.name), 0u);
      EXPECT_EQ(RowsOf(*s.idle[0], std::string("window ") + s.mode + " " + round.name), 1u);
    }
  }
}

}  // namespace
}  // namespace quorvel
