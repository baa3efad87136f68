// Password guessing against the real server: one address guessing on several
// connections at once gets its answers one turn at a time after its first 20
// failures, a right password from it still logs in (after its turn, like a
// wrong one), and a client from another address is not held up meanwhile.
// Once with the password table, once with Basic credentials.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "integration/service/service_fixture.hpp"

namespace quorvel::service_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using testing::HttpClient;
using testing::HttpClientOptions;
using testing::HttpReply;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers make every request several times slower; still far below the
// delays the guesser meets by the time it is measured (1 s).
constexpr Ms kOtherAddressBound = 400ms;
#else
constexpr Ms kOtherAddressBound = 100ms;
#endif

constexpr int kGuessers = 4;
constexpr auto kGuessing = 5s;
constexpr int kFreeFailures = 20;  // the default login_throttle_failures
// "soap-user:secret" and "soap-user:wrong".
const std::string kRightBasic = "Authorization: Basic c29hcC11c2VyOnNlY3JldA==";
const std::string kWrongBasic = "Authorization: Basic c29hcC11c2VyOndyb25n";

struct Kind {
  const char* name;
  bool basic;  // Basic credentials; otherwise the password table
};
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class LoginThrottle : public ServiceTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override { Use(kSqlite); }

  // One Login from `http`, with the right credentials or a wrong password.
  HttpReply Attempt(HttpClient& http, bool right) {
    std::vector<std::string> headers = {"Content-Type: text/xml; charset=utf-8"};
    std::string pwd = right ? "secret" : "wrong";
    if (GetParam().basic) {
      headers.push_back(right ? kRightBasic : kWrongBasic);
      pwd = "anything";
    }
    return http.Post(url_, testing::RequestEnvelope("Login", {{"udid", "d"}, {"uid", "alice"}, {"pwd", pwd}}),
                     headers);
  }
  bool LoggedIn(const HttpReply& reply) { return reply.body == testing::ResultReply("Login", true); }
  bool Refused(const HttpReply& reply) {
    if (GetParam().basic) return reply.status == 401;
    return reply.body == testing::FaultReply("auth to " + users_ + " faild.\n");
  }

  std::string url_;
  std::string users_;
};

TEST_P(LoginThrottle, GuessersTakeTurnsOthersDoNotWait) {
  testing::ServiceConfig config = Config();
  // The cap kept short so that the queue the guessers build drains soon.
  config.extraServerLines = "login_throttle_max_delay = 1\n";
  if (GetParam().basic) {
    config.extraServerLines += "[basic_auth]\nuid = soap-user\npwd = secret\n";
  } else {
    users_ = PasswordTable("throttle_users");
    config.authTableName = users_;
  }
  testing::ServiceProcess* server = StartServer(config);
  ASSERT_TRUE(server);
  url_ = server->Url();

  std::mutex mu;
  std::vector<Clock::time_point> answers;  // to 127.0.0.1, as they came
  std::atomic<int> unexpected{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> guessers;
  for (int g = 0; g < kGuessers; ++g) {
    guessers.emplace_back([&] {
      HttpClient http;  // keeps its connection
      while (Clock::now() - start < kGuessing) {
        HttpReply reply = Attempt(http, false);
        if (!Refused(reply)) ++unexpected;
        std::lock_guard<std::mutex> lock(mu);
        answers.push_back(Clock::now());
      }
    });
  }

  // Meanwhile another address logs in, once the guesser's delay has grown,
  // and halfway through the guesser itself sends the right password.
  std::this_thread::sleep_for(1500ms);
  std::thread right([&] {
    HttpClient http;
    Clock::time_point sent = Clock::now();
    HttpReply reply = Attempt(http, true);
    Ms took = std::chrono::duration_cast<Ms>(Clock::now() - sent);
    EXPECT_TRUE(LoggedIn(reply)) << reply.status << " " << reply.body;
    EXPECT_GE(took, 200ms) << "a right password must wait its turn like a wrong one";
    std::lock_guard<std::mutex> lock(mu);
    answers.push_back(Clock::now());
  });
  HttpClientOptions otherAddress;
  otherAddress.localAddress = "127.0.0.2";
  int probes = 0;
  while (Clock::now() - start < kGuessing - 500ms) {
    HttpClient other(otherAddress);
    Clock::time_point sent = Clock::now();
    HttpReply reply = Attempt(other, true);
    Ms took = std::chrono::duration_cast<Ms>(Clock::now() - sent);
    EXPECT_TRUE(LoggedIn(reply)) << reply.status << " " << reply.error << " " << reply.body;
    EXPECT_LT(took, kOtherAddressBound) << "127.0.0.2 was held up";
    ++probes;
    std::this_thread::sleep_for(300ms);
  }
  for (auto& t : guessers) t.join();
  right.join();
  EXPECT_GE(probes, 5);
  EXPECT_EQ(unexpected.load(), 0) << "every guess is refused, none refused unchecked";

  // The first 20 failures are answered at once; every later answer to the
  // address comes a turn (250 ms and more) after the one before, whichever
  // connection it came on.
  std::sort(answers.begin(), answers.end());
  ASSERT_GT(answers.size(), size_t(kFreeFailures));
  EXPECT_LT(answers[kFreeFailures - 1] - start, 2s) << "the free failures came slowly";
  for (size_t i = kFreeFailures; i < answers.size(); ++i) {
    EXPECT_GE(answers[i] - answers[i - 1], 200ms) << "answers " << i << " and " << i + 1 << " came together";
  }
  const double seconds = std::chrono::duration<double>(answers.back() - answers[kFreeFailures - 1]).count();
  const double rate = double(answers.size() - kFreeFailures) / seconds;
  EXPECT_LE(rate, 10.0);
  RecordProperty("answers_after_limit", int(answers.size() - kFreeFailures));
  EXPECT_TRUE(server->WaitForLog("login throttle: delaying attempts from 127.0.0.1 after 20 failed logins in 60 s"));
  EXPECT_EQ(server->Log().find("127.0.0.2 after"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Credentials, LoginThrottle,
                         ::testing::Values(Kind{"PasswordTable", false}, Kind{"Basic", true}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::service_test
