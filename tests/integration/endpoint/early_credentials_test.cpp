// Basic credentials checked on a request's head, before its body is read
// (service::EarlyCredentialCheck as the listener's early check): the same
// 401 byte for byte, the same order of steps and log lines, and no body
// buffered for a request that is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "support/http_client.hpp"

namespace quorvel::endpoint_test {
namespace {

using namespace std::chrono_literals;
using config::Globals;

const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"SECRET AREA\"\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n";

class EarlyCredentials : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    Globals.Verbose = true;
    Globals.BasicAuthID = "soap-user";
    Globals.BasicAuthPw = "secret";
    http::ServerOptions options;
    options.earlyCheck = service::EarlyCredentialCheck;
    StartWith(FakeTable(recorder_), options);
  }
};

std::string RawPost(const std::string& headers, const std::string& body) {
  return "POST /service.asmx HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" + headers + "\r\n" + body;
}

// "soap-user:secret" and a wrong password, in base64.
const std::string kGood = "Authorization: Basic c29hcC11c2VyOnNlY3JldA==\r\n";
const std::string kWrong = "Authorization: Basic c29hcC11c2VyOndyb25n\r\n";

// A client that waits for "100 Continue" before sending 10 MB gets its 401
// without sending a byte of it, and the connection ends after the answer.
TEST_F(EarlyCredentials, RefusedBeforeTheBodyIsSent) {
  std::string raw = testing::RawExchange(
      Port(), RawPost(kWrong + "Expect: 100-continue\r\nContent-Length: 10485760\r\n", ""),
      [](const std::string& got) { return ParseRawReply(got).size > 0; }, 10s);
  RawReply reply = ParseRawReply(raw);
  ASSERT_EQ(reply.status, 401) << raw;
  EXPECT_EQ(raw.rfind(kUnauthorized, 0), 0u) << raw;
  EXPECT_EQ(reply.body, "Unauthorized\n");
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
  ASSERT_NE(reply.Header("Connection"), nullptr);
  EXPECT_EQ(*reply.Header("Connection"), "close");
  EXPECT_TRUE(recorder_->Calls().empty());
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("req header = map[Authorization:[")) << lines[0];
  EXPECT_EQ(lines[0].find("c29hcC11c2VyOndyb25n"), std::string::npos) << "credentials in the log";
  EXPECT_EQ(lines[1], "req body = not read");
}

// The steps keep their order whichever way a request goes: GET is refused
// 404 without a log line; a short refused body is read and dropped and the
// connection serves the next request; a request that passes is logged
// with its body and served.
TEST_F(EarlyCredentials, OrderOfStepsIsKept) {
  const std::string body = RequestEnvelope(Op("getLastErrorText"));
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string cookie = "Cookie: session_id=abcdef123456\r\n";
  std::string get = "GET /service.asmx HTTP/1.1\r\nHost: x\r\n" + kWrong + length + "\r\n" + body;
  std::string raw = testing::RawConversation(
      Port(), {get, RawPost(kWrong + length, body), RawPost(kGood + cookie + length, body)},
      [](const std::string& got, size_t step) {
        size_t at = 0;
        for (size_t i = 0; i <= step; ++i) {
          RawReply r = ParseRawReply(std::string_view(got).substr(at));
          if (r.size == 0) return false;
          at += r.size;
        }
        return true;
      },
      10s);
  std::string_view rest = raw;
  RawReply notFound = ParseRawReply(rest);
  rest.remove_prefix(notFound.size);
  RawReply refused = ParseRawReply(rest);
  rest.remove_prefix(refused.size);
  RawReply served = ParseRawReply(rest);
  EXPECT_EQ(notFound.status, 404) << raw;
  EXPECT_EQ(refused.status, 401) << raw;
  EXPECT_EQ(refused.Header("Connection"), nullptr) << "a short refused body keeps the connection";
  EXPECT_EQ(served.status, 200) << raw;
  EXPECT_EQ(served.body, ReplyEnvelope(FakeReplyContent("getLastErrorText")));
  EXPECT_EQ(recorder_->Ops(), std::vector<std::string>{"getLastErrorText"});

  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u) << "GET logs nothing; each of the others two lines";
  EXPECT_TRUE(lines[0].starts_with("req header = map[")) << lines[0];
  EXPECT_EQ(lines[1], "req body = not read");
  EXPECT_TRUE(lines[2].starts_with("req header = map[")) << lines[2];
  EXPECT_EQ(lines[3], "req body = " + std::to_string(body.size()) + " bytes");
}

}  // namespace
}  // namespace quorvel::endpoint_test
