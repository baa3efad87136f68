// The listener over plain HTTP/1.x, with libcurl and raw sockets as clients.
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "integration/http/echo_server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace quorvel::http {
namespace {

using testing::HttpClient;
using testing::HttpClientOptions;
using testing::HttpReply;
using testing::HttpRequest;
using testing::RawConversation;
using testing::RawExchange;

// Each test starts its own EchoServer and talks to it through HttpClient, where connection reuse
// matters, or through raw bytes, where pipelining and exact framing do. The server's echo headers
// show what the handler was given. Raw replies are cut apart by SplitResponses, and
// CompleteResponses uses it to tell a reading helper when enough has arrived. Where that stop
// condition is constantly false, the reading ends with the connection or with the helper's time
// limit.
struct RawResponse {
  std::string head;  // status line and headers, without the blank line
  std::string body;

  // The value of header `name` ("" when absent).
  std::string Header(const std::string& name) const {
    // The line break in front ties the match to the start of a header line, so a longer name that
    // ends in `name` does not match. Letter case must match exactly.
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Four more for the line break, the colon and the blank.
    at += name.size() + 4;
    // The last header has no line break after it; find then gives npos, and substr stops at the
    // end of `head`.
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// The complete responses (status line to the end of a Content-Length body)
// at the start of a raw byte stream.
std::vector<RawResponse> SplitResponses(const std::string& raw) {
  std::vector<RawResponse> responses;
  size_t at = 0;
  while (true) {
    size_t end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos) return responses;
    std::string head = raw.substr(at, end - at);
    size_t length = 0;
    size_t cl = head.find("Content-Length: ");
    // The digits start 16 characters on, after "Content-Length: "; stoul stops at the line break.
    // Without the header the length stays 0.
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    // A HEAD reply states the length of a body it does not carry. Only the echoed method shows
    // this, as the reply itself does not name the request it answers.
    bool isHead = head.find("X-Method: HEAD") != std::string::npos;
    size_t next = end + 4 + (isHead ? 0 : length);
    // A body that is still arriving does not count: with a length of 5 and 3 bytes there, the
    // response is left out until a later call sees all of it.
    if (next > raw.size()) return responses;
    responses.push_back(RawResponse{std::move(head), raw.substr(end + 4, next - end - 4)});
    at = next;
  }
}

// Splits the whole stream anew at each call, so it needs no state between reads.
size_t CompleteResponses(const std::string& raw) { return SplitResponses(raw).size(); }

TEST(Http1, KeepAliveServesManyRequestsOnOneConnection) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  HttpClient client;
  const char* methods[] = {"POST", "PUT", "POST", "DELETE", "post"};
  for (int i = 0; i < 5; ++i) {
    HttpRequest request;
    request.method = methods[i];
    request.url = server.Url("/r" + std::to_string(i));
    request.body = "body " + std::to_string(i);
    HttpReply reply = client.Send(request);
    // An ASSERT, because the echo headers dereferenced below are missing from a failed reply.
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, request.body);
    EXPECT_EQ(*reply.Header("X-Method"), methods[i]) << "method letter case is kept";
    EXPECT_EQ(*reply.Header("X-Target"), "/r" + std::to_string(i));
    EXPECT_NE(reply.Header("Date"), nullptr);
  }
  // Five requests with different methods and a single connect: no reply made the client open a new
  // connection.
  EXPECT_EQ(client.Connects(), 1);
}

TEST(Http1, Http10ClosesUnlessKeepAliveIsAsked) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  struct Case {
    std::vector<std::string> headers;
    long connects;
  };
  // Three requests need three connections when the server closes after each reply, and one when
  // the client asked to keep it.
  const Case cases[] = {{{}, 3}, {{"Connection: keep-alive"}, 1}};
  for (const Case& c : cases) {
    HttpClientOptions options;
    options.version = HttpClientOptions::Version::kHttp10;
    HttpClient client(options);
    for (int i = 0; i < 3; ++i) {
      HttpReply reply = client.Post(server.Url("/ten"), "x", c.headers);
      ASSERT_EQ(reply.status, 200) << reply.error;
      EXPECT_EQ(reply.httpVersion, 10);
      // The handler is told the version as major times ten plus minor, so 1.0 arrives as "10".
      EXPECT_EQ(*reply.Header("X-Version"), "10");
    }
    EXPECT_EQ(client.Connects(), c.connects) << (c.headers.empty() ? "plain 1.0" : c.headers[0]);
  }
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // The first is answered late by a worker thread; its answer must still
  // come first.
  std::string requests =
      "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
      "PUT /third HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nthree";
  // The third request carries Connection: close, which ends the reading.
  std::string raw = RawExchange(server.Port(), requests, [](const std::string&) { return false; });
  size_t first = raw.find("X-Target: /slow");
  size_t second = raw.find("X-Target: /second");
  size_t third = raw.find("X-Target: /third");
  ASSERT_NE(first, std::string::npos) << raw;
  ASSERT_NE(second, std::string::npos) << raw;
  ASSERT_NE(third, std::string::npos) << raw;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Finding the three targets is not enough: each reply must also have its whole body.
  EXPECT_EQ(CompleteResponses(raw), 3u) << raw;
  EXPECT_NE(raw.find("\r\n\r\nthree"), std::string::npos);
}

// Requests on one connection share nothing: each one's method, headers,
// body and framing are its own, whatever the one before carried; and a
// handler that answers at once still sees its own request afterwards.
TEST(Http1, EachRequestOfAConnectionIsSeenAsItCame) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string request;
    std::string method, target, headerNames, body, chunked;
  };
  // The first request has the most headers and the longest body, so anything left over from it
  // would show in the shorter ones after it. Length, chunked and absent bodies alternate for the
  // same reason.
  const Case cases[] = {
      {"POST /a HTTP/1.1\r\nHost: x\r\nX-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\nContent-Length: 11\r\n\r\nlonger body",
       "POST", "/a", "Host,X-One,X-Two,X-Three,Content-Length", "longer body", "0"},
      {"put /b HTTP/1.1\r\nHost: y\r\nContent-Length: 2\r\n\r\nhi", "put", "/b", "Host,Content-Length", "hi", "0"},
      {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "POST", "/c",
       "Transfer-Encoding", "abcd", "1"},
      {"GET /d HTTP/1.1\r\n\r\n", "GET", "/d", "", "", "0"},
      {"POST /answer-first HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst", "POST", "/answer-first", "Content-Length",
       "first", "0"},
      {"POST /e HTTP/1.1\r\nX-Last: 1\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond", "POST", "/e",
       "X-Last,Content-Length,Connection", "second", "0"},
  };
  // All in one go, so that each is parsed while the one before is still
  // being answered, and one by one on a kept connection.
  std::string all;
  for (const Case& c : cases) all += c.request;
  for (bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one by one");
    std::string raw;
    if (pipelined) {
      raw = RawExchange(server.Port(), all, [](const std::string&) { return false; });
    } else {
      std::vector<std::string> steps;
      for (const Case& c : cases) steps.push_back(c.request);
      // A step is complete when there are more responses than its index: step 0 needs one
      // response, step 1 needs two. So a request goes out only after the previous one was
      // answered.
      raw = RawConversation(server.Port(), steps,
                            [](const std::string& got, size_t step) { return CompleteResponses(got) > step; });
    }
    std::vector<RawResponse> responses = SplitResponses(raw);
    // The loop below indexes `cases` by response, so the counts must agree first.
    ASSERT_EQ(responses.size(), std::size(cases)) << raw;
    for (size_t i = 0; i < responses.size(); ++i) {
      const Case& c = cases[i];
      const RawResponse& r = responses[i];
      SCOPED_TRACE(c.target);
      EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(r.Header("X-Method"), c.method);
      EXPECT_EQ(r.Header("X-Target"), c.target);
      EXPECT_EQ(r.Header("X-Header-Names"), c.headerNames);
      EXPECT_EQ(r.Header("X-Chunked"), c.chunked);
      EXPECT_EQ(r.body, c.body);
    }
  }
  // One entry from the pipelined pass and one from the other. Both still hold the request's own
  // target and body, although more requests followed on the connection.
  EXPECT_EQ(server.SeenAfterAnswer(), (std::vector<std::string>{"/answer-first first", "/answer-first first"}));
}

// Requests that arrive together are answered as fast as the handler answers
// them, however many there are, in order and each one whole.
TEST(Http1, LongPipelineIsAnsweredWholeAndInOrder) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // Large enough that requests and replies span many reads and writes.
  constexpr size_t kRequests = 3000;
  std::string requests;
  for (size_t i = 0; i < kRequests; ++i) {
    std::string body = "body " + std::to_string(i);
    // The length is computed because bodies grow from 6 bytes ("body 0") to 9 ("body 2999").
    requests += "POST /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // No request asks for the connection to be closed, so the count of responses ends the reading.
  std::string raw = RawExchange(server.Port(), requests,
                                [](const std::string& got) { return CompleteResponses(got) >= kRequests; });
  std::vector<RawResponse> responses = SplitResponses(raw);
  ASSERT_EQ(responses.size(), kRequests);
  for (size_t i = 0; i < kRequests; ++i) {
    // ASSERT stops at the first misplaced answer, since one shift would make all later ones fail
    // too.
    ASSERT_EQ(responses[i].Header("X-Target"), "/p" + std::to_string(i));
    ASSERT_EQ(responses[i].body, "body " + std::to_string(i));
  }
}

// The handler's headers cannot break the reply's framing: line breaks in
// them become blanks, and the length and connection headers are the
// layer's alone. A Date of the handler's replaces the layer's.
TEST(Http1, HandlerHeadersCannotBreakTheFraming) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // The second request goes down the same connection: it is answered properly only if the first
  // reply's framing held and the handler's "close" was not obeyed.
  std::string raw = RawExchange(server.Port(),
                                "POST /framing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                                "POST /after HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nafter",
                                [](const std::string&) { return false; });
  std::vector<RawResponse> responses = SplitResponses(raw);
  ASSERT_EQ(responses.size(), 2u) << raw;
  const RawResponse& framed = responses[0];
  // Comparing the whole head also catches a header that should not be there. "a\\r\\nInjected"
  // gets two blanks, one for each character, the name's single line feed gets one, and the length
  // is the 6 bytes of "framed", not the handler's 999.
  EXPECT_EQ(framed.head,
            "HTTP/1.1 200 OK\r\n"
            "X-Split: a  Injected: 1\r\n"
            "X-Name Injected-Name: 2\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Length: 6");
  EXPECT_EQ(framed.body, "framed");
  EXPECT_EQ(responses[1].body, "after") << "the connection went on after the handler's Connection: close";
}

TEST(Http1, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  ServerOptions options;
  // Lies between the two bodies below, 3000 and 5000 bytes.
  options.maxRequestBytes = 4096;
  EchoServer server(options);
  ASSERT_TRUE(server.ok());
  HttpClient client;

  HttpReply reply = client.Post(server.Url("/cont"), std::string(3000, 'c'), {"Expect: 100-continue"});
  ASSERT_EQ(reply.status, 200) << reply.error;
  // Exactly one interim reply, sent before the client gave up its body.
  EXPECT_EQ(reply.interimStatuses, std::vector<long>{100});
  EXPECT_EQ(reply.body, std::string(3000, 'c'));

  // Too large: no invitation to send, the answer right away, then the end.
  reply = client.Post(server.Url("/cont"), std::string(5000, 'c'), {"Expect: 100-continue"});
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_TRUE(reply.interimStatuses.empty());
  // The status is still 200 because the layer leaves the decision to the handler: it passes the
  // request on with bodyTooLarge set and an empty body, and the echo reports both.
  EXPECT_EQ(*reply.Header("X-Too-Large"), "1");
  EXPECT_EQ(*reply.Header("X-Body-Length"), "0");
}

TEST(Http1, ChunkedUploadAndLargeBodiesBothWays) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  HttpClient client;
  std::string big(5 * 1024 * 1024, '\0');
  // Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating after 26 bytes. A lost
  // or doubled piece therefore shows unless its length is a multiple of 26.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  for (bool chunked : {false, true}) {
    HttpRequest request;
    request.url = server.Url("/big");
    request.body = big;
    request.chunked = chunked;
    HttpReply reply = client.Send(request);
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(*reply.Header("X-Chunked"), chunked ? "1" : "0");
    EXPECT_EQ(*reply.Header("X-Body-Length"), std::to_string(big.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 5 MiB.
    EXPECT_TRUE(reply.body == big) << "echoed body differs (chunked=" << chunked << ")";
  }
}

TEST(Http1, BodyLimitLeavesTheBodyUnreadAndEndsTheConnection) {
  ServerOptions options;
  // The limit itself is still allowed: 1000 bytes pass and 1001 do not, with a length or chunked.
  // For chunked bodies the content counts, not the chunk framing.
  options.maxRequestBytes = kBodyLimitOfCases;
  EchoServer server(options);
  ASSERT_TRUE(server.ok());
  for (const BodyLimitCase& c : kBodyLimitCases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
    HttpClient client;
    HttpRequest request;
    request.url = server.Url("/limit");
    request.body = std::string(c.size, 'L');
    request.chunked = c.chunked;
    request.headers = {"Expect:"};  // send at once, as a client that does not wait would
    HttpReply reply = client.Send(request);
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(*reply.Header("X-Too-Large"), c.tooLarge ? "1" : "0");
    EXPECT_EQ(*reply.Header("X-Body-Length"), c.tooLarge ? "0" : std::to_string(c.size));
    const std::string* connection = reply.Header("Connection");
    // The header may be absent, so the pointer is tested before it is read.
    EXPECT_EQ(connection != nullptr && *connection == "close", c.tooLarge);

    // The connection after a too-large body is not reused; the server still serves.
    HttpReply next = client.Post(server.Url("/after"), "ok");
    ASSERT_EQ(next.status, 200) << next.error;
    // After a body over the limit the second request needs a new connection; otherwise it shares
    // the first.
    EXPECT_EQ(client.Connects(), c.tooLarge ? 2 : 1);
  }
}

TEST(Http1, HeadGetsTheHeadersOfTheFullReplyAndNoBody) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // A body after the HEAD reply would be read as the start of the next one.
  std::string raw = RawExchange(server.Port(),
                                "HEAD /h HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                                "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnext",
                                [](const std::string&) { return false; });
  // Cut by hand here: SplitResponses assumes that a HEAD reply has no body, which is what this
  // test has to prove.
  size_t headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << raw;
  std::string head = raw.substr(0, headEnd);
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  // The length is that of the echoed "body", which a POST would have got back.
  EXPECT_NE(head.find("Content-Length: 4"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Method: HEAD"), std::string::npos) << head;
  // The nine bytes after the blank line must open the next status line. A body sent by mistake
  // would put "body" there.
  EXPECT_EQ(raw.substr(headEnd + 4, 9), "HTTP/1.1 ") << "HEAD reply carried a body: " << raw;
  EXPECT_EQ(raw.substr(raw.size() - 4), "next");
}

TEST(Http1, UncleanPathsAreRedirectedAndNeverReachTheHandler) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"//a", "/a"},
      {"/a//b/", "/a/b/"},
      {"/a/./b?x=1&y=/..", "/a/b?x=1&y=/.."},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/a/../../b/?q", "/b/?q"},
      // Never a Location that a browser reads as another host.
      {"/./\\evil.example/", "/%5Cevil.example/"},
      {"//\\evil.example", "/%5Cevil.example"},
      {"//evil.example", "/evil.example"},
  };
  // The cases cover doubled slashes, dot segments, attempts to climb above the root, which stop at
  // "/", and queries, which are kept as they came even when they contain "/..". A final slash
  // stays, while "/a/b/.." becomes "/a" without one.
  for (const Case& c : cases) {
    std::string raw = RawExchange(server.Port(),
                                  std::string("POST ") + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                                      "Connection: close\r\n\r\nhi",
                                  [](const std::string&) { return false; });
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 301") << c.target << ": " << raw;
    EXPECT_NE(raw.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos)
        << c.target << ": " << raw;
  }
  // The handler records a target before doing anything else, so an empty list means it was not
  // called.
  EXPECT_TRUE(server.Targets().empty());

  // Clean paths of any kind reach it, the query unchanged.
  HttpClient client;
  // Dots at the start of a longer name such as "..c" are no dot segment, percent-encoded dots are
  // not decoded for this check, and slashes in a query do not count as path.
  for (const char* target : {"/", "/x/y/", "/a.b/..c", "/%2e%2e/z?p=//..", "/service.asmx"}) {
    HttpReply reply = client.Post(server.Url(target), "");
    ASSERT_EQ(reply.status, 200) << target;
    EXPECT_EQ(*reply.Header("X-Target"), target);
  }
}

TEST(Http1, TargetsThatAreNoPath) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // Varies the request line alone; Connection: close ends each exchange.
  auto send = [&](const std::string& line) {
    return RawExchange(server.Port(), line + "\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                       [](const std::string&) { return false; });
  };
  // The target "*" and the host and port of CONNECT contain no path to route by.
  EXPECT_EQ(send("OPTIONS * HTTP/1.1").substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(send("CONNECT example.com:443 HTTP/1.1").substr(0, 12), "HTTP/1.1 400");
  std::string absolute = send("POST http://example.com/abs/path?q=1 HTTP/1.1");
  // From an absolute URL the handler gets the path and query, without scheme and host.
  EXPECT_NE(absolute.find("X-Target: /abs/path?q=1"), std::string::npos) << absolute;
  std::string absoluteUnclean = send("POST http://example.com//abs HTTP/1.1");
  // The path taken from an absolute URL is cleaned by the same rules as a plain one.
  EXPECT_NE(absoluteUnclean.find("Location: /abs\r\n"), std::string::npos) << absoluteUnclean;
}

TEST(Http1, HeaderSizeLimitIsOneMebibyte) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  HttpClient client;
  // 200 KiB in one header is well below the limit and must pass.
  HttpReply reply = client.Post(server.Url("/h"), "x", {"X-Big: " + std::string(200 * 1024, 'h')});
  EXPECT_EQ(reply.status, 200) << reply.error;

  // 1100 KiB is 1126400 bytes, more than the 1048576 of the limit, from one header alone.
  std::string raw = RawExchange(server.Port(),
                                "POST /h HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(1100 * 1024, 'h') +
                                    "\r\nContent-Length: 0\r\n\r\n",
                                [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 431") << raw.substr(0, 100);
}

TEST(Http1, MalformedRequestIsAnswered400) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // The length is not a number, so where the body ends is unknown. The request is refused before
  // the handler sees it.
  std::string raw = RawExchange(server.Port(), "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
                                [](const std::string&) { return false; });
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 400") << raw;
  EXPECT_TRUE(server.Targets().empty());
}

TEST(Http1, HandlerFailuresAreAnswered500) {
  // Declared before the server, so it outlives the server and captures what is logged while that
  // shuts down.
  testing::LogCapture log;
  EchoServer server;
  ASSERT_TRUE(server.ok());
  HttpClient client;
  // Three ways to fail: the Responder is destroyed without a call, a short exception, and one
  // whose text is 1 MiB long with line breaks.
  for (const char* path : {"/drop", "/throw", "/throw-long"}) {
    HttpReply reply = client.Post(server.Url(path), "x");
    EXPECT_EQ(reply.status, 500) << path << " " << reply.error;
  }
  EXPECT_TRUE(log.Contains("test handler failure"));
  // A failure's text is quoted in part, on one line.
  for (const std::string& line : log.Lines()) {
    EXPECT_LT(line.size(), 400u) << line.substr(0, 100);
    EXPECT_NE(line.rfind("forged line", 0), 0u) << "a line break of the text reached the log";
  }
  // The line feed appears as the four characters \\x0a, so the text after it cannot start a log
  // line of its own.
  EXPECT_TRUE(log.Contains("long failure\\x0a"));
  // The connection is still good.
  EXPECT_EQ(client.Post(server.Url("/fine"), "x").status, 200);
  // Four requests, three of them failed, and still the first connection: a 500 does not close it.
  EXPECT_EQ(client.Connects(), 1);
}

TEST(Http1, AnswerAfterTheClientLeftIsDroppedQuietly) {
  testing::LogCapture log;
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // The client sends, waits briefly, gives up and closes.
  RawExchange(server.Port(), "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
              [](const std::string&) { return false; }, std::chrono::milliseconds(100));
  // The client may be gone before the handler has run; releasing earlier could find nothing to
  // answer.
  ASSERT_TRUE(server.WaitHeld(1));
  server.ReleaseHeld();
  HttpClient client;
  // Shows that the server still serves after an answer had nowhere to go.
  EXPECT_EQ(client.Post(server.Url("/still"), "x").status, 200);
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("500"), std::string::npos) << line;
}

TEST(Http1, StopDoesNotWaitForPendingAnswers) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // The exchange blocks until the server closes the connection, so it needs a thread of its own.
  std::thread client([&] {
    RawExchange(server.Port(), "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                [](const std::string&) { return false; });
  });
  ASSERT_TRUE(server.WaitHeld(1));
  // The held request is released only further down. A Stop that waited for its answer would not
  // return.
  server.Stop();  // closes the connection, so the client returns
  client.join();
  server.ReleaseHeld();  // after Stop: dropped, nothing breaks
}

TEST(Http1, WaitReturnsOnStop) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // Starts as an error, so that only the result of Wait can make the check below pass.
  Status waited = Status::Error("not yet");
  std::thread waiter([&] { waited = server.server().Wait(); });
  // May run before or after the other thread has entered Wait; Wait must return in both orders.
  server.Stop();
  // Joining first also makes `waited` safe to read, as the other thread writes it.
  waiter.join();
  EXPECT_TRUE(waited.ok()) << waited.message();
}

TEST(Http1, ListensOnTheIpv6Loopback) {
  ServerOptions options;
  options.address = "[::1]:0";
  EchoServer server(options);
  ASSERT_TRUE(server.ok());
  HttpClient client;
  // Built by hand because EchoServer::Url always names 127.0.0.1.
  HttpReply reply = client.Post("http://[::1]:" + std::to_string(server.Port()) + "/six", "v6");
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "v6");
}

TEST(Http1, TemporaryAcceptFailuresAreLoggedAndRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // UBSan's type checks (on beside ASan) and TSan open descriptors of their
  // own and report false errors when there are none left.
  GTEST_SKIP() << "needs a process that can run out of descriptors";
#endif
  testing::LogCapture log;
  EchoServer server;
  ASSERT_TRUE(server.ok());
  // Opened while descriptors are still available; connecting and sending later need no new one.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Use up the process's descriptors, so that accepting fails with EMFILE.
  // Until they are freed, the test calls nothing that may need one.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, and never raised, so that the loop below is short and the
  // saved limit can be restored without privileges.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  fillers.reserve(low.rlim_cur);
  // Each dup takes one free descriptor; the loop ends when none is left.
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);

  const std::string request = "POST /after HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  // The kernel completes the connection from the listen backlog, so connect and send succeed
  // although the server cannot accept yet.
  bool sent = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(client, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  // Two messages are needed: the first shows a failed accept, the second that it was tried again.
  bool logged = sent && log.WaitForCount("http: accept error: Too many open files; retrying in", 2);

  // Descriptors and limit are given back before any ASSERT can leave the test, or later tests in
  // the process would suffer.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(logged) << "no retried accept failure was logged";

  // Once descriptors are free again, the waiting connection is served.
  std::string received;
  // Reads until the echoed body follows the blank line; 30 s of silence, a close or an error also
  // end the loop, and the checks after it then fail with what was received.
  while (received.find("\r\n\r\nok") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("\r\n\r\nok"), std::string::npos) << received;
}

}  // namespace
}  // namespace quorvel::http
