/*
 * Checks how a reply body is reduced to an outcome and a request body to an operation, and how
 * RequestTrace turns one request into an access log line. The first two tests call OutcomeOf and
 * OperationOf on bodies built by hand. The log tests drive a trace in the order a request takes:
 * operation and session first, then Answered or Refused, then LogAccess, which does the writing.
 * They switch config::Globals.AccessLog, so their fixture restores the global settings afterwards.
 */
#include "service/observe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/globals.hpp"
#include "support/log_capture.hpp"

namespace quorvel::service {
namespace {

using metrics::Operation;
using metrics::Outcome;

soap::Result Failed() { return soap::Result{false, "boom"}; }

TEST(Observe, OutcomeIsTheFaultTheResultOrEmpty) {
  struct Case {
    const char* what;
    std::function<void(soap::SOAPBodyResponse&)> fill;
    Outcome outcome;
  };
  // A value-initialised soap::Result counts as success, which the Login case relies on. Fetch at
  // the end has an empty error text and is still kFalse, so the flag decides and not the text.
  const Case cases[] = {
      {"empty envelope", [](auto&) {}, Outcome::kEmpty},
      {"fault", [](auto& b) { b.Fault = soap::Fault{}; }, Outcome::kFault},
      {"Login true", [](auto& b) { b.Login = soap::LoginResponse{soap::Result{}}; }, Outcome::kTrue},
      {"Execute false", [](auto& b) { b.Execute = soap::ExecuteResponse{Failed()}; }, Outcome::kFalse},
      {"Fetch at the end",
       [](auto& b) { b.Fetch = soap::FetchResponse{soap::QueryResult{false, "", std::nullopt}}; }, Outcome::kFalse},
      {"QueryRows true",
       [](auto& b) { b.QueryRows = soap::QueryRowsResponse{soap::QueryRowsResult{true, "", {}}}; }, Outcome::kTrue},
      {"RollbackTrans false",
       [](auto& b) { b.RollbackTrans = soap::RollbackTransResponse{Failed()}; }, Outcome::kFalse},
      {"getLastErrorText", [](auto& b) { b.GetLastErrorText = soap::GetLastErrorTextResponse{}; }, Outcome::kTrue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh body for each case, since a member left over from the previous one could decide the
    // outcome.
    soap::SOAPBodyResponse body;
    c.fill(body);
    EXPECT_EQ(OutcomeOf(body), c.outcome);
  }
}

TEST(Observe, OperationIsTheFirstMemberPresent) {
  soap::SOAPBodyRequest body;
  EXPECT_EQ(OperationOf(body), Operation::kNone);
  body.GetLastErrorText.emplace();
  EXPECT_EQ(OperationOf(body), Operation::kGetLastErrorText);
  // Execute wins over GetLastErrorText, filled before it, and over Query, filled after it, so the
  // order of filling does not matter.
  body.Execute.emplace();
  body.Query.emplace();
  EXPECT_EQ(OperationOf(body), Operation::kExecute);
  EXPECT_EQ(metrics::OperationName(OperationOf(body)), "Execute");
}

class AccessLog : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = config::Globals; }
  void TearDown() override { config::Globals = saved_; }

  http::Request Request() {
    http::Request r;
    r.version = 20;
    // The body's length is what the log line reports, here as in=321.
    r.body = std::string(321, 'x');
    r.remote = "[::1]:4711";
    return r;
  }

  config::Settings saved_;
  testing::LogCapture log_;
};

TEST_F(AccessLog, OneLineAfterTheReplyWithAShortSessionPrefix) {
  config::Globals.AccessLog = true;
  RequestTrace trace(Request());
  soap::SOAPBodyRequest body;
  body.Execute = soap::Execute{"SELECT 'secret sql'"};
  trace.SetOperation(body);
  trace.SetSession("AbC4defGHI12");
  soap::SOAPBodyResponse reply;
  reply.Execute = soap::ExecuteResponse{Failed()};
  // Answered stands for status 200; the 402 is the reply's size and comes out as out=402.
  trace.Answered(reply, 402);
  EXPECT_TRUE(log_.Lines().empty());  // not before the reply is on its way
  trace.LogAccess();
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // MatchesRegex must match the whole line, so a trace of the SQL text or more than four
  // characters of the session id would fail here.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("access op=Execute outcome=false status=200 proto=HTTP/2 "
                                                "time_ms=[0-9]+\\.[0-9]{3} in=321 out=402 session=AbC4 "
                                                "from=\\[::1\\]:4711"));
}

TEST_F(AccessLog, RefusalsAndHostileCookiesKeepTheLineInShape) {
  config::Globals.AccessLog = true;
  RequestTrace refused(Request());
  refused.Refused(404, 0);
  refused.LogAccess();
  RequestTrace hostile(Request());
  hostile.SetSession("a b=\"x");  // a cookie value is the client's to choose
  hostile.Answered(soap::SOAPBodyResponse{}, 190);
  hostile.LogAccess();
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // A refused request has no operation and shows a dash, while an answered one whose body named
  // none shows the word none.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("access op=- outcome=refused status=404 "));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("access op=none outcome=empty status=200 "));
  // The first four characters are a, space, b and =. The space and the = turn into question marks,
  // so the value cannot add a field to the line.
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" session=a?b? "));
}

TEST_F(AccessLog, OffWritesNothing) {
  config::Globals.AccessLog = false;
  RequestTrace trace(Request());
  trace.SetSession("AbC4defGHI12");
  trace.Answered(soap::SOAPBodyResponse{}, 190);
  trace.LogAccess();
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace quorvel::service
