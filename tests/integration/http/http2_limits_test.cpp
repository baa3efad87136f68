// What one HTTP/2 client may hold: concurrent streams, the request body
// bytes of its unfinished uploads, uploads that stop, answers it never
// takes (a window left at zero), an idle connection; and the early check,
// whose refused uploads are never buffered.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "integration/http/echo_server.hpp"
#include "integration/http/h2_client.hpp"
#include "integration/http/tls_fixture.hpp"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kLate = 10s;

TEST_F(Tls, Http2StreamLimitIsAnnounced) {
  for (uint32_t limit : {100u, 7u}) {
    ServerOptions options = Options();
    if (limit != 100) options.http2MaxStreams = limit;  // 100 by default
    EchoServer server(options);
    ASSERT_TRUE(server.ok());
    H2Client client(server.Port(), cert_.certFile);
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Run([&] { return client.serverMaxStreams() != 0; }, kLate));
    EXPECT_EQ(client.serverMaxStreams(), limit);
  }
}

// Eight uploads of 256 KiB that do not end, against a budget of 1 MiB: the
// first four are held, the rest refused (REFUSED_STREAM: not processed, a
// client may send them again). An older upload that needs more room takes
// it from the youngest, and is answered when it ends; the connection goes
// on.
TEST_F(Tls, Http2UploadsBeyondTheBodyBudgetAreRefused) {
  ServerOptions options = Options();
  options.http2BodyBudget = 1024 * 1024;
  EchoServer server(options);
  ASSERT_TRUE(server.ok());
  H2Client client(server.Port(), cert_.certFile);
  ASSERT_TRUE(client.ok());
  const std::string quarter(256 * 1024, 'q');
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(client.Post("/u" + std::to_string(i), quarter, false));
    ASSERT_NE(ids.back(), 0);
    // One at a time, so that which of them fit is known.
    ASSERT_TRUE(client.Run([&] { return client.stream(ids.back()).pending.empty(); }, kLate));
    client.Run([] { return false; }, 50ms);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const H2Client::Stream& s = client.stream(ids[i]);
    if (i < 4) {
      EXPECT_FALSE(s.reset) << "stream " << i << " was refused within the budget";
    } else {
      EXPECT_TRUE(s.reset) << "stream " << i;
      EXPECT_EQ(s.resetCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM)) << "stream " << i;
    }
  }
  EXPECT_EQ(server.server().Stats().http2StreamsRefused, 4u);

  client.Send(ids[0], "end", true);
  ASSERT_TRUE(client.Run([&] { return client.stream(ids[0]).closed; }, kLate));
  EXPECT_EQ(client.stream(ids[0]).status, 200);
  EXPECT_EQ(client.stream(ids[0]).body.size(), quarter.size() + 3);
  EXPECT_TRUE(client.stream(ids[3]).reset) << "the youngest held upload did not make room";
  EXPECT_FALSE(client.stream(ids[1]).reset || client.stream(ids[2]).reset);
  EXPECT_EQ(server.server().Stats().http2StreamsRefused, 5u);
  // The room it held is free again.
  int32_t next = client.Post("/next", quarter + "!", true);
  ASSERT_TRUE(client.Run([&] { return client.stream(next).closed; }, kLate));
  EXPECT_EQ(client.stream(next).status, 200);
  EXPECT_FALSE(client.connectionClosed());
}

// Each wait on an HTTP/2 client is bounded: an upload that stops and an
// answer the client gives no window for are reset (CANCEL), and their
// connection goes on; a connection with no stream left is closed once idle.
TEST_F(Tls, Http2StalledStreamsAreResetAndIdleConnectionsClosed) {
  ServerOptions options = Options();
  options.bodyTimeout = options.writeTimeout = options.keepAliveTimeout = 500ms;
  EchoServer server(options);
  ASSERT_TRUE(server.ok());

  H2Client uploader(server.Port(), cert_.certFile);
  int32_t stalled = uploader.Post("/stalled", "part of it", false);
  ASSERT_TRUE(uploader.Run([&] { return uploader.stream(stalled).closed; }, kLate));
  EXPECT_TRUE(uploader.stream(stalled).reset);
  EXPECT_EQ(uploader.stream(stalled).resetCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
  // The connection goes on.
  int32_t fine = uploader.Post("/fine", "ok", true);
  ASSERT_TRUE(uploader.Run([&] { return uploader.stream(fine).closed; }, kLate));
  EXPECT_EQ(uploader.stream(fine).body, "ok");

  // No window for answer bodies at all: the answer's headers arrive, its
  // body never can.
  H2Client closedWindow(server.Port(), cert_.certFile, 0);
  int32_t unread = closedWindow.Post("/unread", "echo me", true);
  ASSERT_TRUE(closedWindow.Run([&] { return closedWindow.stream(unread).closed; }, kLate));
  EXPECT_EQ(closedWindow.stream(unread).status, 200);
  EXPECT_TRUE(closedWindow.stream(unread).body.empty());
  EXPECT_TRUE(closedWindow.stream(unread).reset);
  EXPECT_EQ(closedWindow.stream(unread).resetCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(server.server().Stats().timeoutsClosed, 2u);

  // Neither connection ended with its stream: both end once idle.
  EXPECT_TRUE(uploader.Run([&] { return uploader.connectionClosed(); }, kLate)) << "idle, and not closed";
  EXPECT_TRUE(closedWindow.Run([&] { return closedWindow.connectionClosed(); }, kLate)) << "idle, and not closed";
  EXPECT_EQ(server.server().Stats().idleClosed, 2u);
}

// An upload the early check answers is dropped as it arrives: a body far
// over the connection's budget goes through, answered by the check, and
// the handler never sees it.
TEST_F(Tls, Http2EarlyAnswerDropsTheUpload) {
  ServerOptions options = Options();
  options.http2BodyBudget = 64 * 1024;
  options.earlyCheck = [](const Request& request) -> std::optional<Response> {
    if (request.FirstHeader("x-refuse") == nullptr) return std::nullopt;
    EXPECT_TRUE(request.body.empty());
    Response refusal;
    refusal.status = 401;
    refusal.body = "no\n";
    return refusal;
  };
  EchoServer server(options);
  ASSERT_TRUE(server.ok());
  H2Client client(server.Port(), cert_.certFile);
  int32_t refused = client.Post("/refused", std::string(1024 * 1024, 'r'), true, {"x-refuse: 1"});
  int32_t passed = client.Post("/passed", "small", true);
  ASSERT_TRUE(client.Run([&] { return client.stream(refused).closed && client.stream(passed).closed; }, kLate));
  EXPECT_EQ(client.stream(refused).status, 401);
  EXPECT_FALSE(client.stream(refused).reset);
  EXPECT_EQ(client.stream(refused).body, "no\n");
  EXPECT_EQ(client.stream(passed).status, 200);
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/passed"});
}

}  // namespace
}  // namespace quorvel::http
