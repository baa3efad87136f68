// Sessions side by side: a session waiting on another's lock holds up
// nobody else, and logins arriving at once get ids of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "integration/service/service_fixture.hpp"

namespace quorvel::service_test {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::LastErrorTextReply;
using testing::ParseAnswer;
using testing::QueryRowsReply;
using testing::ResultReply;
using testing::SoapClient;

class Concurrency : public ServiceTestP {};

// Session A changes a row inside its open transaction; sessions B1..B4 try
// to change the same row and wait. Meanwhile other sessions, a fresh Login
// among them, are served; A itself too. A commits, and the waiting updates
// finish, each after the other.
TEST_P(Concurrency, WaitingOnALockHoldsUpNobodyElse) {
  std::string table = NumberTable("lock", 3);
  ASSERT_TRUE(StartServer());
  auto holder = LoggedIn();
  ASSERT_EQ(holder->BeginTrans(), Done("BeginTrans"));
  ASSERT_EQ(holder->Execute("UPDATE " + table + " SET s = 'A' WHERE n = 1"), Done("Execute"));

  constexpr int kWaiters = 4;
  std::vector<std::unique_ptr<SoapClient>> waiters;
  std::vector<std::future<std::string>> updates;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(LoggedIn());
    SoapClient* waiter = waiters.back().get();
    std::string sql = "UPDATE " + table + " SET s = 'B" + std::to_string(i) + "' WHERE n = 1";
    updates.push_back(std::async(std::launch::async, [waiter, sql] { return waiter->Execute(sql); }));
  }
  for (auto& update : updates) EXPECT_TRUE(StillWaiting(update, 300ms)) << "the update must wait for A";

  const std::string read = "SELECT n, s FROM " + table + " WHERE n = 2";
  auto others = std::async(std::launch::async, [&] {
    std::string out;
    auto reader = LoggedIn();
    out += reader->QueryRows(read);
    out += reader->Query(read);
    out += reader->Fetch();
    out += reader->GetLastErrorText();
    auto newcomer = LoggedIn();
    out += newcomer->QueryRows(read);
    out += newcomer->Logout();
    out += holder->QueryRows("SELECT s FROM " + table + " WHERE n = 1");
    return out;
  });
  const std::string expected = QueryRowsReply(true, "", NumberRows(2, 2)) + QueryRow(2) + FetchEnd() +
                               LastErrorTextReply() + QueryRowsReply(true, "", NumberRows(2, 2)) +
                               Done("Logout") +
                               QueryRowsReply(true, "", std::vector<testing::Row>{{{"S", "A"}}});
  EXPECT_EQ(Await(others, 30s), expected);
  for (auto& update : updates) EXPECT_TRUE(StillWaiting(update, 0ms)) << "still waiting for A";

  EXPECT_EQ(holder->CommitTrans(), Done("CommitTrans"));
  for (auto& update : updates) EXPECT_EQ(Await(update, 60s), Done("Execute"));
  auto value = Values("SELECT s FROM " + table + " WHERE n = 1");
  ASSERT_EQ(value.size(), 1u);
  EXPECT_TRUE(std::regex_match(value[0][0], std::regex("B[0-3]"))) << value[0][0];
}

// Requests of one session sent at the same time run one after the other:
// four clients sharing one cookie fetch from one cursor, and every row
// comes out exactly once.
TEST_P(Concurrency, RequestsOfOneSessionTakeTurns) {
  constexpr int kThreads = 4;
  constexpr int kFetchesPerThread = 60;
  constexpr int kRows = kThreads * kFetchesPerThread + 1;
  std::string table = NumberTable("turns", kRows);
  ASSERT_TRUE(StartServer());
  auto owner = LoggedIn();
  ASSERT_EQ(owner->Query("SELECT n, s FROM " + table + " ORDER BY n"), QueryRow(1));

  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SoapClient client(servers_.front()->Url());
      client.SetSessionId(owner->sessionId());
      for (int i = 0; i < kFetchesPerThread; ++i) {
        Answer answer = ParseAnswer(client.Fetch());
        if (!answer.result || !answer.row || answer.row->size() != 2) {
          problems[t] += "fetch " + std::to_string(i) + ": " + answer.error + answer.faultString + "\n";
          continue;
        }
        int n = std::stoi(answer.row->front().second);
        if (answer.row->back().second != "s" + std::to_string(n)) problems[t] += "torn row\n";
        seen[t].push_back(n);
        // Another kind of request of the same session in between.
        if (i % 10 == 0 && client.QueryRows("SELECT 1 AS one") !=
                               QueryRowsReply(true, "", std::vector<testing::Row>{{{"ONE", "1"}}})) {
          problems[t] += "QueryRows failed\n";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::multiset<int> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(problems[t], "") << "thread " << t;
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t << " read rows out of order";
    all.insert(seen[t].begin(), seen[t].end());
  }
  std::multiset<int> expected;
  for (int n = 2; n <= kRows; ++n) expected.insert(n);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(owner->Fetch(), FetchEnd());
}

// Logins from several threads at once: every one gets a session of its
// own, with a well-formed id, that works until its Logout.
TEST_P(Concurrency, ManyLoginsAtOnceGetDistinctIds) {
  if (family() == Family::kPostgres) GTEST_SKIP() << "hundreds of PostgreSQL connections are slow here";
  ASSERT_TRUE(StartServer());
  constexpr int kThreads = 8;
  constexpr int kLoginsPerThread = 25;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  const std::string url = servers_.front()->Url();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<SoapClient>> clients;
      for (int i = 0; i < kLoginsPerThread; ++i) {
        auto client = std::make_unique<SoapClient>(url);
        testing::HttpReply reply = client->Login("user", "pw", "device " + std::to_string(t));
        if (reply.body != ResultReply("Login", true)) problems[t].push_back("login: " + reply.body + reply.error);
        ids[t].push_back(client->sessionId());
        std::string sql = "SELECT " + std::to_string(t * 1000 + i) + " AS k";
        Answer answer = ParseAnswer(client->QueryRows(sql));
        if (!answer.result || !answer.rows || answer.rows->size() != 1 ||
            answer.rows->front().front().second != std::to_string(t * 1000 + i)) {
          problems[t].push_back("query " + sql + ": " + answer.error);
        }
        clients.push_back(std::move(client));
      }
      for (auto& client : clients) {
        std::string out = client->Logout();
        if (out != ResultReply("Logout", true)) problems[t].push_back("logout: " + out);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> distinct;
  const std::regex form("[A-Za-z0-9]{12}");
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& problem : problems[t]) ADD_FAILURE() << "thread " << t << ": " << problem;
    for (const std::string& id : ids[t]) {
      EXPECT_TRUE(std::regex_match(id, form)) << id;
      distinct.insert(id);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kLoginsPerThread));
}

INSTANTIATE_TEST_SUITE_P(Databases, Concurrency, ::testing::ValuesIn(AllDatabases()), DatabaseName);

}  // namespace
}  // namespace quorvel::service_test
