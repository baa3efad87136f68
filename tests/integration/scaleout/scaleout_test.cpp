// Two quorvel instances behind a load balancer, configured by the shipped
// examples (examples/haproxy, examples/nginx): whole client sessions run
// through it, every request of a session reaches the instance that created
// it, and a client of an instance that stops learns that its session is
// gone and can log in again.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/local_system.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/soap_client.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::BackgroundProcess;
using testing::HttpClient;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServiceConfig;
using testing::ServiceProcess;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The statements run on an instance's SQLite file, from outside.
std::vector<std::string> Sqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  auto collect = [](void* sink, int, char** values, char**) {
    static_cast<std::vector<std::string>*>(sink)->push_back(values[0] ? values[0] : "");
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &out, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return out;
}

// A SOAP client that keeps every cookie it is given and sends them all
// back, as an HTTP client's cookie container does.
class CookieClient {
 public:
  explicit CookieClient(std::string url) : url_(std::move(url)) {}

  Answer Call(std::string_view operation, const std::vector<testing::Field>& fields = {}) {
    std::vector<std::string> headers = {"Content-Type: text/xml; charset=utf-8"};
    std::string cookies;
    for (const auto& [name, value] : jar_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    if (!cookies.empty()) headers.push_back("Cookie: " + cookies);
    HttpReply reply = http_.Post(url_, testing::RequestEnvelope(operation, fields), headers);
    EXPECT_EQ(reply.status, 200) << operation << ": " << reply.error << reply.body;
    for (const std::string& set : reply.HeaderValues("Set-Cookie")) {
      std::string pair = set.substr(0, set.find(';'));
      size_t eq = pair.find('=');
      if (eq != std::string::npos) jar_[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return testing::ParseAnswer(reply.body);
  }
  std::string sessionId() { return jar_["session_id"]; }

 private:
  std::string url_;
  HttpClient http_;
  std::map<std::string, std::string> jar_;
};

struct Balancer {
  const char* name;
  const char* example;  // under examples/
};
void PrintTo(const Balancer& b, std::ostream* out) { *out << b.name; }

class ScaleOut : public ::testing::TestWithParam<Balancer> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      const std::string name = "q" + std::to_string(i + 1);
      dbFiles_.push_back(dir_.File(name + ".db"));
      Sqlite(dbFiles_.back(),
             "CREATE TABLE instance (name TEXT); INSERT INTO instance VALUES ('" + name +
                 "'); CREATE TABLE visits (session TEXT)");
      ServiceConfig config;
      config.db = "sqlite";
      config.constr = dbFiles_.back();
      instances_.push_back(ServiceProcess::Start(config));
      ASSERT_TRUE(instances_.back());
    }
    port_ = testing::UnusedLoopbackPort();
    std::string example = ReadFile(std::string(QUORVEL_SOURCE_DIR) + "/examples/" + GetParam().example);
    ASSERT_FALSE(example.empty());
    // The example's addresses become this test's ports.
    ReplaceAll(example, "8080", "@LB@");
    ReplaceAll(example, "8081", "@Q1@");
    ReplaceAll(example, "8082", "@Q2@");
    ReplaceAll(example, "@LB@", std::to_string(port_));
    ReplaceAll(example, "@Q1@", std::to_string(instances_[0]->port()));
    ReplaceAll(example, "@Q2@", std::to_string(instances_[1]->port()));
    if (std::string(GetParam().name) == "haproxy") {
      std::string global = dir_.Write("global.cfg",
                                      "global\n    maxconn 256\n"
                                      "defaults\n    mode http\n    timeout connect 5s\n"
                                      "    timeout client 60s\n    timeout server 60s\n");
      std::string cfg = dir_.Write("quorvel.cfg", example);
      balancer_ = BackgroundProcess::Start("/usr/sbin/haproxy", {"-db", "-f", global, "-f", cfg});
    } else {
      dir_.Write("quorvel.conf", example);
      const std::string d = dir_.path();
      std::string conf = dir_.Write(
          "nginx.conf", "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                            "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                            "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                            "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                            "  scgi_temp_path " + d + "/scgi;\n  include " + d + "/quorvel.conf;\n}\n");
      balancer_ = BackgroundProcess::Start("/usr/sbin/nginx", {"-p", d, "-e", d + "/error.log", "-c", conf});
    }
    ASSERT_TRUE(balancer_);
    url_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && balancer_->Running()) {
      if (HttpClient().Get(url_).status != 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << GetParam().name << " did not come up: " << balancer_->Stderr() << ReadFile(dir_.File("error.log"));
  }

  // The instance (0 or 1) that logged the creation of `id`, or -1. The
  // line is written before the answer, but reaches this process through a
  // pipe, so it is waited for a while.
  int Creator(const std::string& id) {
    const std::string line = "session created " + id;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int found = -1;
      for (int i = 0; i < 2; ++i) {
        if (instances_[i]->Log().find(line) != std::string::npos) {
          EXPECT_EQ(found, -1) << id << " created twice";
          found = i;
        }
      }
      if (found >= 0 || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string InstanceName(CookieClient& client) {
    Answer a = client.Call("QueryRows", {{"sql", "SELECT name FROM instance"}, {"maxRows", "0"}});
    if (!a.result || !a.rows || a.rows->size() != 1) return "(" + a.error + ")";
    return (*a.rows)[0][0].second;
  }

  ScratchDir dir_;
  std::vector<std::string> dbFiles_;
  std::vector<std::unique_ptr<ServiceProcess>> instances_;
  std::unique_ptr<BackgroundProcess> balancer_;
  uint16_t port_ = 0;
  std::string url_;
};

TEST_P(ScaleOut, EverySessionStaysOnItsInstanceUntilThatStops) {
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<CookieClient>> clients;
  std::vector<int> owner;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<CookieClient>(url_));
    ASSERT_TRUE(clients.back()->Call("Login", {{"udid", "d"}, {"uid", "u"}, {"pwd", "p"}}).result);
    owner.push_back(Creator(clients.back()->sessionId()));
    ASSERT_GE(owner.back(), 0) << "no instance created " << clients.back()->sessionId();
  }
  EXPECT_EQ(std::set<int>(owner.begin(), owner.end()).size(), 2u) << "new sessions all went to one instance";

  // The clients take turns, request by request.
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < kClients; ++c) {
      EXPECT_EQ(InstanceName(*clients[c]), "q" + std::to_string(owner[c] + 1)) << "client " << c;
    }
  }
  // A transaction spans requests, and only the instance holding it can
  // commit it. (One at a time: SQLite lets one transaction write a file.)
  for (int c = 0; c < kClients; ++c) {
    const std::vector<std::pair<std::string, std::vector<testing::Field>>> script = {
        {"BeginTrans", {}},
        {"Execute", {{"sql", "INSERT INTO visits VALUES ('" + clients[c]->sessionId() + "')"}}},
        {"Query", {{"sql", "SELECT name FROM instance"}}},
        {"CommitTrans", {}},
        {"EndQuery", {}},
    };
    for (const auto& [operation, fields] : script) {
      Answer a = clients[c]->Call(operation, fields);
      EXPECT_TRUE(a.result) << "client " << c << " " << operation << ": " << a.error;
    }
  }
  for (int i = 0; i < 2; ++i) {
    std::multiset<std::string> want;
    for (int c = 0; c < kClients; ++c) {
      if (owner[c] == i) want.insert(clients[c]->sessionId());
    }
    std::vector<std::string> got = Sqlite(dbFiles_[i], "SELECT session FROM visits");
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want) << "instance q" << i + 1;
  }

  // One client of q1 leaves a transaction open; then q1 stops in order.
  int ofFirst = -1, ofSecond = -1;
  for (int c = 0; c < kClients; ++c) (owner[c] == 0 ? ofFirst : ofSecond) = c;
  ASSERT_TRUE(clients[ofFirst]->Call("BeginTrans").result);
  ASSERT_TRUE(clients[ofFirst]->Call("Execute", {{"sql", "INSERT INTO visits VALUES ('open')"}}).result);
  instances_[0]->process().Signal(SIGTERM);
  ASSERT_TRUE(instances_[0]->process().WaitForExit(30s));
  EXPECT_EQ(instances_[0]->process().Result().exitStatus, 0);
  EXPECT_TRUE(Sqlite(dbFiles_[0], "SELECT session FROM visits WHERE session = 'open'").empty());

  // Its client is answered by the other instance, which knows no such
  // session; after a new Login it works there. Clients of q2 see nothing.
  Answer gone = clients[ofFirst]->Call("Execute", {{"sql", "SELECT 1"}});
  EXPECT_TRUE(gone.envelope);
  EXPECT_FALSE(gone.result);
  EXPECT_EQ(gone.error, "session map broken");
  EXPECT_EQ(InstanceName(*clients[ofFirst]), "(session  map broken)");
  ASSERT_TRUE(clients[ofFirst]->Call("Login", {{"udid", "d"}, {"uid", "u"}, {"pwd", "p"}}).result);
  EXPECT_EQ(Creator(clients[ofFirst]->sessionId()), 1);
  EXPECT_EQ(InstanceName(*clients[ofFirst]), "q2");
  EXPECT_EQ(InstanceName(*clients[ofSecond]), "q2");
}

INSTANTIATE_TEST_SUITE_P(Balancers, ScaleOut,
                         ::testing::Values(Balancer{"haproxy", "haproxy/quorvel.cfg"},
                                           Balancer{"nginx", "nginx/quorvel.conf"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
