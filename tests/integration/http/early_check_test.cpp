// The early check over HTTP/1: a request it answers is never buffered or
// handed on; what happens to the connection depends on what the client may
// still send. (Over HTTP/2: http2_limits_test.cpp.)
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "integration/http/echo_server.hpp"
#include "integration/http/raw_connection.hpp"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;


// Refuses requests that carry X-Refuse; counts its calls and checks that
// it never sees a body.
ServerOptions Refusing(std::atomic<int>& calls) {
  ServerOptions options;
  options.earlyCheck = [&calls](const Request& request) -> std::optional<Response> {
    ++calls;
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.target, "/t") << "the check sees the clean target";
    if (request.FirstHeader("X-Refuse") == nullptr) return std::nullopt;
    Response refusal;
    refusal.status = 401;
    refusal.AddHeader("WWW-Authenticate", "Basic realm=\"x\"");
    refusal.body = "Unauthorized\n";
    return refusal;
  };
  return options;
}

TEST(EarlyCheck, RefusedRequestsAreAnsweredWithoutTheirBody) {
  struct Case {
    const char* name;
    std::string head;  // after the request line; the body follows as `body`
    std::string body;
    bool keepsConnection;
  };
  const std::string big(1024 * 1024, 'b');
  const Case cases[] = {
      // A short body with a length is read, dropped, and the connection goes on.
      {"short body", "X-Refuse: 1\r\nContent-Length: 10\r\n", "0123456789", true},
      // The client waits for "100 Continue", which does not come.
      {"expects 100-continue", "X-Refuse: 1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n", "", false},
      {"long body", "X-Refuse: 1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n", big, false},
      {"chunked body", "X-Refuse: 1\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    EchoServer server(Refusing(calls));
    ASSERT_TRUE(server.ok());
    RawConnection client(server.Port());
    ASSERT_TRUE(client.Send("POST /t HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body));
    ASSERT_TRUE(client.ReadUntil(HasWholeReply, 10s)) << client.received();
    const std::string& got = client.received();
    EXPECT_EQ(got.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_EQ(got.find("Connection: close") != std::string::npos, !c.keepsConnection) << got;
    EXPECT_EQ(calls.load(), 1);
    if (c.keepsConnection) {
      // The next request on the same connection is read as one.
      size_t first = got.size();
      ASSERT_TRUE(client.Send("POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext"));
      ASSERT_TRUE(client.ReadUntil([&](const std::string& all) { return HasWholeReply(all.substr(first)); }, 10s));
      EXPECT_NE(client.received().find("\r\n\r\nnext", first), std::string::npos) << client.received();
    } else {
      EXPECT_TRUE(client.WaitClosed(10s));
    }
    EXPECT_EQ(server.Targets(), c.keepsConnection ? std::vector<std::string>{"/t"} : std::vector<std::string>{});
  }
}

// The check runs only where it saves something: not for a request without
// a body, and not for one the route table answers (a redirect comes first,
// as it always has).
TEST(EarlyCheck, NotConsultedWithoutABodyOrForRedirects) {
  std::atomic<int> calls{0};
  EchoServer server(Refusing(calls));
  ASSERT_TRUE(server.ok());
  RawConnection client(server.Port());
  ASSERT_TRUE(client.Send("POST /t HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil(HasWholeReply, 10s));
  EXPECT_EQ(client.received().rfind("HTTP/1.1 200 OK", 0), 0u) << client.received();

  RawConnection redirected(server.Port());
  ASSERT_TRUE(redirected.Send("POST //t HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_TRUE(redirected.ReadUntil(HasWholeReply, 10s));
  EXPECT_EQ(redirected.received().rfind("HTTP/1.1 301", 0), 0u) << redirected.received();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace quorvel::http
