// The login throttle at the endpoint: once an address is being delayed, only
// a few of its attempts wait at once; the others are answered at once
// without their credentials being looked at (Basic credentials: 429 with
// Retry-After; a Login against the password table: a fault that says so,
// and the Login row never runs for them).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "support/http_client.hpp"

namespace quorvel::endpoint_test {
namespace {

using config::Globals;

// "soap-user:wrong".
const std::string kWrongBasic = "Authorization: Basic c29hcC11c2VyOndyb25n";
constexpr const char* kTooMany =
    "too many login attempts from this address are waiting for their turn; try again in 1 s";

// A password-table Login: refuses every password but "secret", counting the
// checks it makes.
runtime::Task<StatusOr<soap::LoginResponse>> TableLogin(std::shared_ptr<std::atomic<int>> checks, soap::Login login) {
  ++*checks;
  if (login.Pwd != "secret") co_return Status::Unauthenticated("auth to users faild.\n");
  co_return soap::LoginResponse{soap::Result{}};
}

class ThrottledEndpoint : public EndpointTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Basic() const { return GetParam(); }
};

TEST_P(ThrottledEndpoint, AttemptsPastTheWaitingLimitAreRefusedUnchecked) {
  Globals.LoginThrottleFailures = 1;
  Globals.LoginThrottleMaxDelay = 1;
  auto checks = std::make_shared<std::atomic<int>>(0);
  service::DispatchTable table = FakeTable(recorder_);
  http::ServerOptions options;
  if (Basic()) {
    Globals.BasicAuthID = "soap-user";
    Globals.BasicAuthPw = "secret";
    options.earlyCheck = service::EarlyCredentialCheck;
  } else {
    Globals.AuthTableName = "users";
    table.Login = [checks](const soap::Login& login, const std::string&) { return TableLogin(checks, login); };
  }
  StartWith(table, options);

  testing::HttpRequest wrong;
  wrong.url = Url();
  wrong.body = RequestEnvelope(Op("Login", "<udid>d</udid><uid>alice</uid><pwd>wrong</pwd>"));
  wrong.headers = {"Content-Type: text/xml"};
  if (Basic()) wrong.headers.push_back(kWrongBasic);
  auto checked = [&](const testing::HttpReply& r) {
    return Basic() ? r.status == 401 : r.body == FaultEnvelope("auth to users faild.&#xA;");
  };
  // The first failure starts the delays.
  testing::HttpReply first = Post(wrong.body, wrong.headers);
  ASSERT_TRUE(checked(first)) << first.status << " " << first.body;

  constexpr int kAttempts = 12;
  testing::ConcurrentReplies sent =
      testing::SendConcurrently(std::vector<testing::HttpRequest>(kAttempts, wrong), ClientOptions());
  int waited = 0, unchecked = 0;
  for (const testing::HttpReply& r : sent.replies) {
    if (checked(r)) {
      ++waited;
      continue;
    }
    ++unchecked;
    if (Basic()) {
      EXPECT_EQ(r.status, 429) << r.body;
      EXPECT_EQ(r.body, "Too Many Requests\n");
      ASSERT_NE(r.Header("Retry-After"), nullptr);
      EXPECT_EQ(*r.Header("Retry-After"), "1");
    } else {
      EXPECT_EQ(r.body, FaultEnvelope(kTooMany));
      EXPECT_EQ(r.Header("Set-Cookie"), nullptr) << "no session for an attempt never checked";
    }
  }
  EXPECT_GE(waited, 8) << "the first eight wait for their turns";
  EXPECT_GE(unchecked, 1);
  EXPECT_EQ(waited + unchecked, kAttempts);
  if (!Basic()) {
    EXPECT_EQ(checks->load(), 1 + waited) << "the Login row ran for an attempt refused unchecked";
  }
}

INSTANTIATE_TEST_SUITE_P(Credentials, ThrottledEndpoint, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Basic" : "PasswordTable");
                         });

}  // namespace
}  // namespace quorvel::endpoint_test
