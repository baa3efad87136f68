// Login, Logout and getLastErrorText end to end, and what every operation
// answers for a session id that names no session.
#include <gtest/gtest.h>

#include <regex>

#include "integration/service/service_fixture.hpp"
#include "service/handlers.hpp"

namespace quorvel::service_test {
namespace {

using namespace std::chrono_literals;
using testing::FaultReply;
using testing::HttpReply;
using testing::LastErrorTextReply;
using testing::QueryReply;
using testing::QueryRowsReply;
using testing::ResultReply;
using testing::Row;
using testing::SessionIdCookie;
using testing::SoapClient;

// Sends real SOAP requests to a running server and compares whole reply bodies, so a single
// changed word in a message fails a case. A case prepares its tables through the test's own
// handle, starts a server and logs clients in. Afterwards it may look at the tables from outside
// the sessions, or wait for lines in the server's log. SessionOps picks its database in SetUp,
// while UnknownSession has to call Use() itself before it starts a server. The pattern describes
// an issued session id: regex_match takes the whole string, so exactly twelve letters or digits.
const std::regex kSessionId("[A-Za-z0-9]{12}");

class SessionOps : public ServiceTestP {};
class UnknownSession : public ServiceTest {};

TEST_P(SessionOps, LoginLogoutAndLastErrorText) {
  auto* server = StartServer();
  ASSERT_TRUE(server);
  // The client is built by hand instead of with LoggedIn(), because the raw login reply with its
  // status and headers is what is checked here.
  SoapClient client(server->Url());

  HttpReply login = client.Login("user", "secret", "device-1");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, ResultReply("Login", true));
  // Asserted, not expected: the next line dereferences the header.
  ASSERT_TRUE(login.Header("Content-Type"));
  EXPECT_EQ(*login.Header("Content-Type"), "text/xml; charset=utf-8");
  const std::string id = client.sessionId();
  EXPECT_TRUE(std::regex_match(id, kSessionId)) << id;
  // Comparing the whole list also proves that the cookie is set exactly once. Max-Age is in
  // seconds, so 864000 is ten days.
  EXPECT_EQ(login.HeaderValues("Set-Cookie"),
            std::vector<std::string>{"session_id=" + id + "; Path=/; Max-Age=864000; HttpOnly"});
  EXPECT_TRUE(server->WaitForLog("session created " + id + "\n"));

  // A failed statement reports its text in its own answer only.
  EXPECT_NE(client.Execute("SELEKT 1"), ResultReply("Execute", true));
  EXPECT_EQ(client.GetLastErrorText(), LastErrorTextReply());
  EXPECT_EQ(client.Execute("SELECT 1"), ResultReply("Execute", true)) << "the session stays usable";

  EXPECT_EQ(client.Logout(), ResultReply("Logout", true));
  EXPECT_TRUE(server->WaitForLog("session " + id + " deleted\n"));
  EXPECT_EQ(client.Execute("SELECT 1"), ResultReply("Execute", false, "session map broken"));
  EXPECT_EQ(client.GetLastErrorText(), LastErrorTextReply()) << "looks at no session";

  // Logging out again changes nothing and still answers true.
  EXPECT_EQ(client.Logout(), ResultReply("Logout", true));
  EXPECT_TRUE(server->WaitForLog("session map broken.\n"));
}

TEST_P(SessionOps, EveryLoginIsASessionOfItsOwn) {
  std::string table = NumberTable("logins", 3);
  auto* server = StartServer();
  ASSERT_TRUE(server);
  SoapClient first(server->Url());
  // Both logins use the same user and password, so sessions looked up by user would show here as
  // equal ids.
  ASSERT_EQ(first.Login("user", "pw", "device").body, ResultReply("Login", true));
  SoapClient second(server->Url());
  ASSERT_EQ(second.Login("user", "pw", "other device").body, ResultReply("Login", true));
  ASSERT_NE(first.sessionId(), second.sessionId());

  // Each session has its own cursor.
  const std::string sql = "SELECT n, s FROM " + table + " ORDER BY n";
  EXPECT_EQ(first.Query(sql), QueryReply("Query", true, "", NumberRow(1)));
  EXPECT_EQ(second.Query(sql + " DESC"), QueryReply("Query", true, "", NumberRow(3)));
  EXPECT_EQ(first.Fetch(), QueryReply("Fetch", true, "", NumberRow(2)));
  // Opposite sort orders tell the cursors apart. Were there one shared cursor, the later DESC
  // query would own it: the first client would fetch row 2 and this Fetch would get row 1 instead
  // of 2.
  EXPECT_EQ(second.Fetch(), QueryReply("Fetch", true, "", NumberRow(2)));

  // Logging the second out leaves the first as it was.
  EXPECT_EQ(second.Logout(), ResultReply("Logout", true));
  EXPECT_EQ(second.Fetch(), QueryReply("Fetch", false, "session map broken", Row{}));
  // Row 3 can only come from a cursor that still stands behind row 2, so the other session's
  // Logout did not touch it.
  EXPECT_EQ(first.Fetch(), QueryReply("Fetch", true, "", NumberRow(3)));
  EXPECT_EQ(first.Logout(), ResultReply("Logout", true));
}

TEST_P(SessionOps, LogoutRollsBackAndReleasesTheTransaction) {
  std::string table = NumberTable("logout", 2);
  auto* server = StartServer();
  ASSERT_TRUE(server);
  auto holder = LoggedIn();
  ASSERT_EQ(holder->BeginTrans(), ResultReply("BeginTrans", true));
  EXPECT_EQ(holder->Execute("UPDATE " + table + " SET s = 'changed' WHERE n = 1"), ResultReply("Execute", true));
  EXPECT_EQ(holder->Execute("INSERT INTO " + table + " (n, s) VALUES (3, 's3')"), ResultReply("Execute", true));
  // Reading the change back inside the session proves that there is something to roll back. It
  // also leaves a cursor with unread rows open in the transaction, so Logout has to end both.
  EXPECT_EQ(holder->Query("SELECT n, s FROM " + table + " ORDER BY n"),
            QueryReply("Query", true, "", Row{{"N", "1"}, {"S", "changed"}}));
  EXPECT_EQ(holder->Logout(), ResultReply("Logout", true));

  EXPECT_EQ(Values("SELECT n, s FROM " + table + " ORDER BY n"),
            (std::vector<std::vector<std::string>>{{"1", "s1"}, {"2", "s2"}}));
  // Nothing of the transaction is left holding locks: another session
  // writes the same row at once.
  auto other = LoggedIn();
  // The UPDATE runs on its own thread so that a leftover lock shows up as a timeout in Await
  // instead of hanging the program. The lambda borrows `other` and `table`; both are declared
  // before the future, whose destructor waits for the thread, so they outlive the request.
  auto update = std::async(std::launch::async, [&] {
    return other->Execute("UPDATE " + table + " SET s = 'other' WHERE n = 1");
  });
  EXPECT_EQ(Await(update, 30s), ResultReply("Execute", true));
  EXPECT_EQ(Values("SELECT s FROM " + table + " WHERE n = 1"), (std::vector<std::vector<std::string>>{{"other"}}));
}

TEST_P(SessionOps, LoginCheckedAgainstThePasswordTable) {
  std::string users = PasswordTable("users");
  testing::ServiceConfig config = Config();
  // Has to be set before the server starts; Config() by itself names no password table, and then
  // Login checks none.
  config.authTableName = users;
  auto* server = StartServer(config);
  ASSERT_TRUE(server);

  SoapClient alice(server->Url());
  ASSERT_EQ(alice.Login("alice", "secret").body, ResultReply("Login", true));
  EXPECT_EQ(alice.Execute("SELECT 1"), ResultReply("Execute", true));

  // The text tells how far the check got: "fetch" when no row has that uid, "scan" when the stored
  // password is NULL, "auth" when the passwords differ. Case and a trailing blank must count on
  // every database, also where SQL text comparison would ignore them. The uid with quotes must be
  // looked up as a plain value; as part of the SQL it would match every row and not end in
  // "fetch".
  const struct {
    const char* uid;
    const char* pwd;
    std::string error;
  } failures[] = {
      {"alice", "Secret", "auth to " + users + " faild.\n"},
      {"alice", "secret ", "auth to " + users + " faild.\n"},
      {"carol", "secret", "fetch to " + users + " faild.\n"},
      {"' OR '1'='1", "secret", "fetch to " + users + " faild.\n"},
      {"bob", "", "scan to " + users + " faild.\n"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(std::string(f.uid) + " / " + f.pwd);
    // A new client for each attempt, so that no cookie of an earlier one is sent along.
    SoapClient client(server->Url());
    HttpReply reply = client.Login(f.uid, f.pwd);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, FaultReply(f.error));
    // The cookie is set all the same, but names no session.
    const std::string id = SessionIdCookie(reply);
    EXPECT_TRUE(std::regex_match(id, kSessionId)) << id;
    EXPECT_EQ(client.Execute("SELECT 1"), ResultReply("Execute", false, "session map broken"));
    EXPECT_TRUE(server->WaitForLog("database connect fail " + f.error));
  }
  EXPECT_EQ(alice.Execute("SELECT 2"), ResultReply("Execute", true)) << "the good session is untouched";
}

// Session ids that name no session: never issued, logged out, or differing
// from a live one only in the case of a letter.
TEST_F(UnknownSession, EveryOperationAnswersItsOwnText) {
  // Must come first: this fixture has no SetUp that chooses a database.
  Use(kSqlite);
  auto* server = StartServer();
  ASSERT_TRUE(server);
  auto live = LoggedIn();
  auto gone = LoggedIn();
  ASSERT_EQ(gone->Logout(), ResultReply("Logout", true));

  std::string otherCase = live->sessionId();
  size_t letter = otherCase.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  if (letter == std::string::npos) {
    otherCase.clear();  // all digits: no other case to try
  } else {
    // Upper and lower case ASCII letters differ only in bit 0x20: 'a' (0x61) becomes 'A' (0x41)
    // and back. The id keeps its valid form, so only a lookup that respects case can refuse it.
    otherCase[letter] ^= 0x20;
  }
  std::vector<std::string> ids = {"AAAAAAAAAAAA", gone->sessionId(), ""};
  if (!otherCase.empty()) ids.push_back(otherCase);

  const std::string map = "session map broken";
  // The texts differ between operations and are compared exactly: EndQuery says "session broken",
  // and QueryRows has two blanks after "session". QueryRows also passes nullopt for its rows here,
  // not the empty list that a failing statement gets. getLastErrorText and Logout answer as they
  // would for a live session.
  const struct {
    const char* operation;
    std::vector<testing::Field> fields;
    std::string reply;
  } cases[] = {
      {"Execute", {{"sql", "SELECT 1"}}, ResultReply("Execute", false, map)},
      {"Query", {{"sql", "SELECT 1"}}, QueryReply("Query", false, map, Row{})},
      {"Fetch", {}, QueryReply("Fetch", false, map, Row{})},
      {"EndQuery", {}, ResultReply("EndQuery", false, "session broken")},
      {"QueryRows", {{"sql", "SELECT 1"}, {"maxRows", "0"}},
       QueryRowsReply(false, "session  map broken", std::nullopt)},
      {"BeginTrans", {}, ResultReply("BeginTrans", false, map)},
      {"CommitTrans", {}, ResultReply("CommitTrans", false, map)},
      {"RollbackTrans", {}, ResultReply("RollbackTrans", false, map)},
      {"getLastErrorText", {}, LastErrorTextReply()},
      {"Logout", {}, ResultReply("Logout", true)},
  };
  SoapClient client(server->Url());
  for (const std::string& id : ids) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.operation) + " with id \"" + id + "\"");
      // Set before every request, so that each one starts from the id under test whatever the
      // previous reply did to the client.
      client.SetSessionId(id);
      HttpReply reply = client.Send(c.operation, c.fields);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  // The live session took no harm from any of it.
  EXPECT_EQ(live->Query("SELECT 7 AS seven"), QueryReply("Query", true, "", Row{{"SEVEN", "7"}}));
  EXPECT_EQ(live->Logout(), ResultReply("Logout", true));
}

INSTANTIATE_TEST_SUITE_P(Databases, SessionOps, ::testing::ValuesIn(AllDatabases()), DatabaseName);

}  // namespace
}  // namespace quorvel::service_test
