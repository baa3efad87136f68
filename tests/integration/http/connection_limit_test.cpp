// maxConnections: a full server makes room for a new client by closing the
// connection that has waited longest on its own client, and pauses
// accepting only while every connection is busy on the server's side.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "integration/http/echo_server.hpp"
#include "integration/http/raw_connection.hpp"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;


const std::string kRequest = "POST /new HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nnew";

bool WaitForStats(Server& server, bool (*holds)(const ServerStats&)) {
  for (int i = 0; i < 1000 && !holds(server.Stats()); ++i) std::this_thread::sleep_for(10ms);
  return holds(server.Stats());
}

// The server is full of connections that send nothing (and would keep their
// places for the 30 s of the head time-out): a new client is served at once,
// in the place of the oldest of them.
TEST(ConnectionLimit, NewClientTakesThePlaceOfTheLongestWaiting) {
  ServerOptions options;
  options.maxConnections = 4;
  EchoServer server(options);
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.Port()));
    ASSERT_TRUE(stalled.back()->ok());
    std::this_thread::sleep_for(20ms);  // their order of arrival decides
  }
  ASSERT_TRUE(WaitForStats(server.server(), [](const ServerStats& s) { return s.http1Connections == 4; }));

  auto started = std::chrono::steady_clock::now();
  RawConnection fresh(server.Port());
  ASSERT_TRUE(fresh.Send(kRequest));
  ASSERT_TRUE(fresh.ReadUntil(HasWholeReply, 10s)) << "the new client was not served";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(fresh.received().rfind("HTTP/1.1 200 OK", 0), 0u) << fresh.received();

  EXPECT_TRUE(stalled[0]->WaitClosed(5s)) << "the oldest stalled connection was not the one closed";
  for (size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(stalled[i]->WaitClosed(10ms)) << i;
  ServerStats stats = server.server().Stats();
  EXPECT_EQ(stats.connectionsShed, 1u);
  EXPECT_EQ(stats.http1Connections, 4);
}

// Connections whose requests are with the handler are never closed to make
// room: the next client waits (in the kernel's backlog) until one of them
// is done, and is served then.
TEST(ConnectionLimit, BusyConnectionsKeepTheirPlaces) {
  ServerOptions options;
  options.maxConnections = 2;
  EchoServer server(options);
  ASSERT_TRUE(server.ok());
  RawConnection first(server.Port());
  RawConnection second(server.Port());
  const std::string hold = "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(first.Send(hold));
  ASSERT_TRUE(second.Send(hold));
  ASSERT_TRUE(server.WaitHeld(2));

  RawConnection waiting(server.Port());  // completes in the backlog
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE(waiting.Send(kRequest));
  EXPECT_FALSE(waiting.ReadUntil(HasWholeReply, 500ms)) << "served beyond the limit";
  EXPECT_TRUE(WaitForStats(server.server(), [](const ServerStats& s) { return s.connectionsRefused >= 1; }));
  EXPECT_EQ(server.server().Stats().connectionsShed, 0u);

  server.ReleaseHeld();
  EXPECT_TRUE(first.ReadUntil(HasWholeReply, 10s));
  EXPECT_TRUE(second.ReadUntil(HasWholeReply, 10s));
  // The two answered connections are now idle: one makes room.
  EXPECT_TRUE(waiting.ReadUntil(HasWholeReply, 10s)) << "accepting did not resume";
}

}  // namespace
}  // namespace quorvel::http
