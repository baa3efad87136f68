// The sessions from the admin listener, as an operator answering a
// "transaction open too long" alert uses it: GET /sessions names the
// session holding the old transaction first, with its age; POST
// /sessions/<handle>/end with the [admin] credentials ends it, which frees
// its row locks as another database connection sees them, and leaves the
// other sessions alone; without the credentials nothing is ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Boost 1.74's JSON reader still includes the deprecated global bind
// placeholders, which it does not use.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/service/service_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace quorvel::service_test {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpReply;
using testing::HttpRequest;
using testing::ResultReply;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::SoapClient;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAdminPassword = "Adm-9f2c secret";
const std::string kAdminSection = "[admin]\nuid = ops\npwd = `" + kAdminPassword + "`\n";
// Basic credentials: "ops:Adm-9f2c secret", then wrong password, wrong user.
const std::string kGoodCredentials = "Authorization: Basic b3BzOkFkbS05ZjJjIHNlY3JldA==";
const std::string kWrongPassword = "Authorization: Basic b3BzOndyb25n";
const std::string kWrongUser = "Authorization: Basic cm9vdDpBZG0tOWYyYyBzZWNyZXQ=";

// One session of the listing: each field as the JSON parser read it (null
// reads as "null").
using Listed = std::map<std::string, std::string>;

class AdminSessions : public ServiceTest {
 protected:
  // A server with an admin listener and `extra` after its [server] lines
  // (sections may follow).
  ServiceProcess* StartWithAdmin(const std::string& extra) {
    ServiceConfig config = Config();
    config.extraServerLines = "admin_listen = 127.0.0.1:0\n" + extra;
    ServiceProcess* server = StartServer(config);
    if (!server) return nullptr;
    std::smatch m;
    std::string log;
    if (server->WaitForLog(" (/metrics, /healthz, /readyz)")) log = server->Log();
    if (!std::regex_search(log, m, std::regex("admin listener at 127\\.0\\.0\\.1:([0-9]+)"))) {
      ADD_FAILURE() << "no admin listener:\n" << server->Log();
      return nullptr;
    }
    admin_ = "http://127.0.0.1:" + m[1].str();
    return server;
  }

  std::vector<Listed> List() {
    HttpReply reply = http_.Get(admin_ + "/sessions");
    EXPECT_EQ(reply.status, 200) << reply.error;
    const std::string* type = reply.Header("Content-Type");
    EXPECT_TRUE(type && *type == "application/json");
    lastBody_ = reply.body;
    std::vector<Listed> sessions;
    boost::property_tree::ptree root;
    std::istringstream in(reply.body);
    try {
      boost::property_tree::read_json(in, root);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << e.what() << "\n" << reply.body;
      return sessions;
    }
    for (const auto& [key, object] : root) {
      Listed& listed = sessions.emplace_back();
      for (const auto& [name, value] : object) listed[name] = value.data();
    }
    return sessions;
  }

  HttpReply End(const std::string& handle, const std::vector<std::string>& headers) {
    HttpRequest request;
    request.url = admin_ + "/sessions/" + handle + "/end";
    request.headers = headers;
    return http_.Send(request);
  }

  std::string admin_;
  std::string lastBody_;  // of the last listing
  HttpClient http_;
};

class AdminSessionsPostgres : public AdminSessions {
 protected:
  void SetUp() override { Use(kPostgres); }
};

TEST_F(AdminSessionsPostgres, OldTransactionIsListedFirstAndEndingItFreesItsRowLock) {
  const std::string table = NumberTable("admin_end", 3);
  ServiceProcess* server = StartWithAdmin("verbose = true\n" + kAdminSection + "show_statements = true\n");
  ASSERT_TRUE(server);
  // The session an operator is after: a transaction holding a row lock,
  // then silence.
  SoapClient holder(server->Url());
  ASSERT_EQ(holder.Login("holder", "", "device-17").body, ResultReply("Login", true));
  ASSERT_EQ(holder.BeginTrans(), Done("BeginTrans"));
  ASSERT_EQ(holder.Execute("UPDATE " + table + " SET s = 'changed' WHERE n = 1"), Done("Execute"));
  // Others: one reading a cursor, one running a statement while we look,
  // one that merely logged in.
  SoapClient reader(server->Url());
  ASSERT_EQ(reader.Login("reader").body, ResultReply("Login", true));
  ASSERT_EQ(reader.Query("SELECT n, s FROM " + table + " ORDER BY n"), QueryRow(1));
  auto idle = LoggedIn(server);
  std::this_thread::sleep_for(1100ms);
  SoapClient sleeper(server->Url());
  ASSERT_EQ(sleeper.Login("sleeper").body, ResultReply("Login", true));
  const std::string sleepSql = "SELECT pg_sleep(2) /* \"quoted\"\ttab\\ */";
  auto sleeping = std::async(std::launch::async, [&] { return sleeper.Execute(sleepSql); });
  std::this_thread::sleep_for(300ms);

  // The listing answers while the statement holds its session's lock.
  auto started = std::chrono::steady_clock::now();
  std::vector<Listed> sessions = List();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the listing waited for a session";
  ASSERT_EQ(sessions.size(), 4u);
  Listed first = sessions[0];
  EXPECT_EQ(first["uid"], "holder");
  EXPECT_EQ(first["udid"], "device-17");
  EXPECT_THAT(first["client"], ::testing::StartsWith("127.0.0.1:"));
  EXPECT_THAT(first["transaction_open_since"], ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
  EXPECT_GE(std::stod(first["transaction_open_for"]), 1.0) << "its age";
  EXPECT_EQ(first["holds_db_connection"], "true");
  EXPECT_EQ(first["statement_running_for"], "null");
  EXPECT_EQ(first["session"], holder.sessionId().substr(0, 4));
  EXPECT_EQ(sessions[1]["uid"], "sleeper") << "a running statement comes next";
  EXPECT_NE(sessions[1]["statement_running_for"], "null");
  EXPECT_EQ(sessions[1]["statement"], sleepSql);
  for (const SoapClient* client : {&holder, &reader, idle.get(), &sleeper}) {
    EXPECT_THAT(lastBody_, Not(HasSubstr(client->sessionId()))) << "a session id is a credential";
  }
  std::map<std::string, Listed> byUid;
  for (const Listed& s : sessions) byUid[s.at("uid")] = s;
  EXPECT_EQ(byUid["reader"]["cursor_open"], "true");
  EXPECT_EQ(byUid["reader"]["transaction_open_since"], "null");
  EXPECT_EQ(byUid["user"]["holds_db_connection"], "false");
  EXPECT_EQ(Await(sleeping, 30s), Done("Execute"));

  const std::string lockedRow = "SELECT n FROM " + table + " WHERE n = 1 FOR UPDATE NOWAIT";
  EXPECT_THAT(QueryError(lockedRow), HasSubstr("could not obtain lock"));

  // Refused without the right credentials; nothing ended.
  const std::string handle = first["handle"];
  for (const auto& headers : std::vector<std::vector<std::string>>{{}, {kWrongPassword}, {kWrongUser}}) {
    HttpReply refused = End(handle, headers);
    EXPECT_EQ(refused.status, 401) << refused.body;
    const std::string* challenge = refused.Header("WWW-Authenticate");
    EXPECT_TRUE(challenge && challenge->starts_with("Basic "));
  }
  EXPECT_EQ(List().size(), 4u);
  EXPECT_THAT(QueryError(lockedRow), HasSubstr("could not obtain lock"));

  HttpReply ended = End(handle, {kGoodCredentials});
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_THAT(ended.body, HasSubstr("\"transaction_rolled_back\":true"));
  // The row lock is free now, and nothing of the transaction was kept.
  EXPECT_EQ(Values(lockedRow), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(Values("SELECT s FROM " + table + " WHERE n = 1"), (std::vector<std::vector<std::string>>{{"s1"}}));

  // The client's next requests get the answers of a session that is gone;
  // nothing commits.
  EXPECT_EQ(holder.CommitTrans(), ResultReply("CommitTrans", false, "session map broken"));
  EXPECT_EQ(holder.Execute("SELECT 1"), ResultReply("Execute", false, "session map broken"));
  EXPECT_EQ(End(handle, {kGoodCredentials}).status, 404);
  // The others carry on where they were.
  EXPECT_EQ(reader.Fetch(), FetchRow(2));
  EXPECT_EQ(idle->Execute("SELECT 1"), Done("Execute"));
  std::vector<Listed> after = List();
  EXPECT_EQ(after.size(), 3u);
  for (const Listed& s : after) EXPECT_NE(s.at("handle"), handle);

  // Who ended what is logged, without the session's id or the admin's password.
  EXPECT_TRUE(server->WaitForLog("admin: session " + handle + " ended for admin ops from 127.0.0.1:"));
  std::string log = server->Log();
  EXPECT_THAT(log, HasSubstr("transaction rolled back"));
  EXPECT_THAT(log, HasSubstr("admin: refused POST /sessions/" + handle + "/end from 127.0.0.1:"));
  EXPECT_THAT(log, Not(HasSubstr(kAdminPassword)));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("admin") != std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr(holder.sessionId())));
    }
  }
}

class AdminSessionsSqlite : public AdminSessions {
 protected:
  void SetUp() override { Use(kSqlite); }
};

// Reading is open; changing needs a complete [admin] section, and what is
// not a session's end path is not one.
TEST_F(AdminSessionsSqlite, ChangesAreRefusedWithoutAdminCredentials) {
  struct Case {
    const char* what;
    std::string extra;
  };
  const Case cases[] = {
      {"no [admin] section", ""},
      {"a uid without a password", "[admin]\nuid = ops\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceProcess* server = StartWithAdmin(c.extra);
    ASSERT_TRUE(server);
    auto client = LoggedIn(server);
    std::vector<Listed> sessions = List();
    ASSERT_EQ(sessions.size(), 1u);
    HttpReply refused = End(sessions[0]["handle"], {kGoodCredentials});
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("[admin]"));
    EXPECT_EQ(client->Execute("SELECT 1"), Done("Execute")) << "still there";
    EXPECT_TRUE(server->WaitForLog("ending one is refused: no [admin] uid and pwd set"));
  }
  HttpRequest get;
  get.method = "GET";
  get.url = admin_ + "/sessions/1/end";
  HttpReply wrongMethod = http_.Send(get);
  EXPECT_EQ(wrongMethod.status, 405);
  const std::string* allow = wrongMethod.Header("Allow");
  EXPECT_TRUE(allow && *allow == "POST");
}

// Texts that clients choose come out as valid JSON, read back as they
// went in (a strict parser checks the document), and the statement stays
// hidden unless the operator asked for it.
TEST_F(AdminSessionsSqlite, ClientTextsComeOutAsValidJson) {
  ServiceProcess* server = StartWithAdmin(kAdminSection);
  ASSERT_TRUE(server);
  const std::string uid = "a\"b\\c\n\t\x7f</script>\xe2\x80\xa8'";
  const std::string udid = "d\xc3\xa9vice \xf0\x9f\x93\xb1 \r";
  SoapClient client(server->Url());
  ASSERT_EQ(client.Login(uid, "", udid).body, ResultReply("Login", true));
  HttpReply reply = http_.Get(admin_ + "/sessions");
  testing::ProcessOptions options;
  options.stdinData = reply.body;
  testing::ProcessResult strict = testing::RunProcess(
      "/usr/bin/python3",
      {"-c", "import json,sys; s=json.loads(sys.stdin.buffer.read()); "
             "sys.stdout.buffer.write((s[0]['uid']+'|'+s[0]['udid']+'|'+str('statement' in s[0])).encode())"},
      30s, options);
  EXPECT_EQ(strict.exitStatus, 0) << strict.err << "\n" << reply.body;
  EXPECT_EQ(strict.out, uid + "|" + udid + "|False");
  std::vector<Listed> sessions = List();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["uid"], uid);
  EXPECT_EQ(sessions[0]["udid"], udid);
}

}  // namespace
}  // namespace quorvel::service_test
