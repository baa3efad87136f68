// The listener over TLS: ALPN, HTTP/1.1 and HTTP/2 with libcurl as the
// client, concurrent streams, flow control with large bodies, the body limit
// per stream, handshake failures and time-outs, the graceful stop of HTTP/2
// connections, and the server's counters.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "integration/http/echo_server.hpp"
#include "integration/http/raw_connection.hpp"
#include "integration/http/tls_fixture.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace quorvel::http {
namespace {

using testing::HttpClient;
using testing::HttpClientOptions;
using testing::HttpReply;
using testing::HttpRequest;
using namespace std::chrono_literals;

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

TEST_F(Tls, Http11AndHttp2GiveTheSameAnswers) {
  EchoServer server(Options());
  ASSERT_TRUE(server.ok());
  struct Case {
    HttpClientOptions::Version version;
    bool alpn;
    long expected;
  };
  const Case cases[] = {
      {HttpClientOptions::Version::kHttp2Tls, true, 20},  // offers h2 and http/1.1: h2 wins
      {HttpClientOptions::Version::kHttp11, true, 11},    // offers http/1.1 only
      {HttpClientOptions::Version::kHttp2Tls, false, 11}, // no ALPN at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("expecting HTTP " + std::to_string(c.expected) + (c.alpn ? "" : " without ALPN"));
    HttpClientOptions options = Client(c.version);
    options.alpn = c.alpn;
    HttpClient client(options);
    for (int i = 0; i < 3; ++i) {
      HttpReply reply = client.Post(server.Url("/same?i=1"), "payload", {"SOAPAction: \"x\"", "X-Mixed-Case: v"});
      ASSERT_EQ(reply.status, 200) << reply.error;
      EXPECT_EQ(reply.httpVersion, c.expected);
      EXPECT_EQ(*reply.Header("X-Version"), std::to_string(c.expected));
      EXPECT_EQ(reply.body, "payload");
      EXPECT_EQ(*reply.Header("X-Target"), "/same?i=1");
      EXPECT_EQ(*reply.Header("Content-Type"), "text/plain");
      EXPECT_EQ(*reply.Header("Content-Length"), "7");
      EXPECT_NE(reply.Header("Date"), nullptr);
      const std::string& names = *reply.Header("X-Header-Names");
      if (c.expected == 20) {
        // Names as they arrive (lower case); no pseudo-headers.
        EXPECT_NE(names.find("soapaction"), std::string::npos) << names;
        EXPECT_NE(names.find("x-mixed-case"), std::string::npos) << names;
        EXPECT_EQ(names.find(':'), std::string::npos) << names;
      } else {
        EXPECT_NE(names.find("SOAPAction"), std::string::npos) << names;
        EXPECT_NE(names.find("Host"), std::string::npos) << names;
      }
    }
    EXPECT_EQ(client.Connects(), 1) << "keep-alive";
  }
}

TEST_F(Tls, Http2StreamsOfOneConnectionAreAnsweredAsTheyFinish) {
  EchoServer server(Options());
  ASSERT_TRUE(server.ok());
  // The third request is answered once the first two are held by the
  // handler, and those are released only when the client has the third
  // reply in hand: only streams handled and answered independently of each
  // other let this finish. (Releasing from the server side right after the
  // third reply would prove nothing: the client may take in all three
  // replies in one read and report them in any order.)
  std::vector<HttpRequest> requests(3);
  requests[0].url = server.Url("/hold");
  requests[1].url = server.Url("/hold");
  requests[2].url = server.Url("/after-holds?n=2");
  testing::ConcurrentReplies result =
      testing::SendConcurrently(requests, Client(HttpClientOptions::Version::kHttp2Tls), [&](size_t i) {
        if (i == 2) server.ReleaseHeld();
      });
  ASSERT_EQ(result.replies.size(), 3u);
  for (const HttpReply& reply : result.replies) {
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.httpVersion, 20);
  }
  EXPECT_EQ(result.replies[0].body, "released");
  EXPECT_EQ(result.replies[1].body, "released");
  EXPECT_EQ(result.connects, 1) << "the streams did not share one connection";
  ASSERT_EQ(result.finishOrder.size(), 3u);
  EXPECT_EQ(result.finishOrder[0], 2u);
}

TEST_F(Tls, LargeBodiesBothWays) {
  EchoServer server(Options());
  ASSERT_TRUE(server.ok());
  std::string big = Pattern(5 * 1024 * 1024);
  for (auto version : {HttpClientOptions::Version::kHttp2Tls, HttpClientOptions::Version::kHttp11}) {
    HttpClient client(Client(version));
    for (bool chunked : {false, true}) {
      HttpRequest request;
      request.url = server.Url("/big");
      request.body = big;
      request.chunked = chunked;  // over HTTP/2: DATA frames without a content-length
      HttpReply reply = client.Send(request);
      ASSERT_EQ(reply.status, 200) << reply.error;
      EXPECT_EQ(*reply.Header("X-Body-Length"), std::to_string(big.size()));
      EXPECT_TRUE(reply.body == big) << "HTTP " << reply.httpVersion << " echo differs";
    }
  }
  // Several large uploads at once share the connection's flow-control
  // window. Their answers are short: libcurl 7.88 can stall for good when
  // several large answers arrive interleaved on one connection (it has all
  // the bytes, yet does not deliver them), which says nothing about this
  // server. Large answers are covered one at a time above.
  std::vector<HttpRequest> requests(4);
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i].url = server.Url("/digest");
    requests[i].body = Pattern(2 * 1024 * 1024 + i);
    requests[i].chunked = i % 2 == 1;
  }
  testing::ConcurrentReplies result = testing::SendConcurrently(requests, Client(HttpClientOptions::Version::kHttp2Tls));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    ASSERT_EQ(result.replies[i].status, 200) << result.replies[i].error;
    EXPECT_EQ(*result.replies[i].Header("X-Body-Length"), std::to_string(requests[i].body.size()));
    EXPECT_EQ(*result.replies[i].Header("X-Body-Digest"), Digest(requests[i].body));
  }
  EXPECT_EQ(result.connects, 1);
}

TEST_F(Tls, Http2BodyLimitIsPerStreamAndTheConnectionGoesOn) {
  EchoServer server(Options(kBodyLimitOfCases));
  ASSERT_TRUE(server.ok());
  HttpClient client(Client(HttpClientOptions::Version::kHttp2Tls));
  for (const BodyLimitCase& c : kBodyLimitCases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " without length" : " with length"));
    HttpRequest request;
    request.url = server.Url("/limit");
    request.body = std::string(c.size, 'L');
    request.chunked = c.chunked;
    HttpReply reply = client.Send(request);
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(*reply.Header("X-Too-Large"), c.tooLarge ? "1" : "0");
    EXPECT_EQ(*reply.Header("X-Body-Length"), c.tooLarge ? "0" : std::to_string(c.size));
  }
  EXPECT_EQ(client.Post(server.Url("/after"), "small").body, "small");
  EXPECT_EQ(client.Connects(), 1);
}

TEST_F(Tls, Http2HeadAndRedirect) {
  EchoServer server(Options());
  ASSERT_TRUE(server.ok());
  HttpClient client(Client(HttpClientOptions::Version::kHttp2Tls));
  HttpRequest head;
  head.method = "HEAD";
  head.url = server.Url("/head");
  HttpReply reply = client.Send(head);
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.httpVersion, 20);
  EXPECT_EQ(*reply.Header("X-Method"), "HEAD");
  EXPECT_EQ(*reply.Header("Content-Length"), "0");
  EXPECT_TRUE(reply.body.empty());

  // curl sends the path as given; the server cleans it.
  reply = client.Post(server.Url("//a/./b/../c?q=1"), "x");
  EXPECT_EQ(reply.status, 301) << reply.error;
  ASSERT_NE(reply.Header("Location"), nullptr);
  EXPECT_EQ(*reply.Header("Location"), "/a/c?q=1");
  EXPECT_TRUE(server.Targets() == std::vector<std::string>{"/head"});
}

TEST_F(Tls, FailedHandshakeIsLoggedAndServingGoesOn) {
  testing::LogCapture log;
  EchoServer server(Options());
  ASSERT_TRUE(server.ok());
  // A plain-text request to the TLS port.
  std::string raw = testing::RawExchange(server.Port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                                         [](const std::string&) { return false; });
  EXPECT_EQ(raw.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(log.WaitFor("TLS handshake error from 127.0.0.1:")) << "no log line for the failed handshake";
  // A client that does not trust the certificate.
  HttpClient untrusting;
  EXPECT_EQ(untrusting.Post(server.Url("/"), "x").status, 0);
  // The server sees the client give up only after the client has returned.
  EXPECT_TRUE(log.WaitForCount("TLS handshake error from 127.0.0.1:", 2));
  EXPECT_EQ(log.Lines().size(), 2u) << "one line for each failed handshake, nothing else";

  HttpClient client(Client(HttpClientOptions::Version::kHttp2Tls));
  EXPECT_EQ(client.Post(server.Url("/fine"), "x").status, 200);
}

// A handshake that does not finish in time ends its connection, whether the
// client sent nothing or stopped halfway through its hello; a client that
// goes through with it is served meanwhile.
TEST_F(Tls, HandshakeNotFinishedInTimeEndsTheConnection) {
  // The first bytes of a TLS record carrying a ClientHello, and no more.
  const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (const std::string& sent : {std::string(), halfHello}) {
    SCOPED_TRACE(sent.empty() ? "nothing sent" : "half a ClientHello");
    testing::LogCapture log;
    ServerOptions options = Options();
    options.tlsHandshakeTimeout = 500ms;
    EchoServer server(options);
    ASSERT_TRUE(server.ok());
    RawConnection stalled(server.Port());
    ASSERT_TRUE(stalled.ok());
    if (!sent.empty()) ASSERT_TRUE(stalled.Send(sent));
    HttpClient client(Client(HttpClientOptions::Version::kHttp2Tls));
    EXPECT_EQ(client.Post(server.Url("/fine"), "x").status, 200);
    EXPECT_TRUE(stalled.WaitClosed(10s)) << "still open long after the time-out";
    EXPECT_EQ(server.server().Stats().timeoutsClosed, 1u);
    EXPECT_TRUE(log.WaitFor("TLS handshake from 127.0.0.1:")) << "no log line for the time-out";
    for (const std::string& line : log.Lines()) {
      EXPECT_NE(line.find("not finished within the time-out"), std::string::npos) << line;
    }
  }
}

// Over HTTP/2 a stream already received is answered after GOAWAY.
TEST_F(Tls, Http2StreamReceivedBeforeTheStopIsAnswered) {
  EchoServer server(Options());
  ASSERT_TRUE(server.ok());
  std::future<HttpReply> reply = std::async(std::launch::async, [&] {
    HttpClient client(Client(HttpClientOptions::Version::kHttp2Tls));
    return client.Post(server.Url("/hold"), "h2 body");
  });
  ASSERT_TRUE(server.WaitHeld(1));
  std::future<void> stopped = std::async(std::launch::async, [&] { server.server().Shutdown(30s); });
  std::this_thread::sleep_for(100ms);
  server.ReleaseHeld();
  HttpReply got = reply.get();
  EXPECT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.httpVersion, 20);
  EXPECT_EQ(got.body, "released");
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

// The gauges follow the connections as they open and close; the byte
// counters grow with the traffic.
TEST_F(Tls, StatsCountConnectionsByKindAndBytes) {
  EchoServer server(Options());
  ASSERT_TRUE(server.ok());
  auto waitFor = [&](auto predicate) {
    for (int i = 0; i < 500 && !predicate(server.server().Stats()); ++i) std::this_thread::sleep_for(10ms);
    return predicate(server.server().Stats());
  };
  ServerStats before = server.server().Stats();
  EXPECT_EQ(before.http1Connections + before.http2Connections + before.tlsHandshakes, 0);

  {
    // A TCP connection that never starts its handshake.
    RawConnection handshaking(server.Port());
    ASSERT_TRUE(handshaking.ok());
    EXPECT_TRUE(waitFor([](const ServerStats& s) { return s.tlsHandshakes == 1; }));

    HttpClient h2(Client(HttpClientOptions::Version::kHttp2Tls));
    HttpClient h1(Client(HttpClientOptions::Version::kHttp11));
    ASSERT_EQ(h2.Post(server.Url("/a"), std::string(1000, 'a')).status, 200);
    ASSERT_EQ(h1.Post(server.Url("/b"), std::string(1000, 'b')).status, 200);
    EXPECT_TRUE(waitFor([](const ServerStats& s) {
      return s.http1Connections == 1 && s.http2Connections == 1 && s.tlsHandshakes == 1;
    }));
    // Each request carried and each answer echoed 1000 body bytes (the
    // write's own count may come just after the client has its answer).
    EXPECT_TRUE(waitFor([&](const ServerStats& s) {
      return s.bytesIn >= before.bytesIn + 2000 && s.bytesOut >= before.bytesOut + 2000;
    })) << server.server().Stats().bytesIn << " in, " << server.server().Stats().bytesOut << " out";
  }
  EXPECT_TRUE(waitFor([](const ServerStats& s) {
    return s.http1Connections == 0 && s.http2Connections == 0 && s.tlsHandshakes == 0;
  })) << "the gauges did not go back to zero once the clients left";
}

}  // namespace
}  // namespace quorvel::http
