// Server::Shutdown, the graceful stop, over plain HTTP/1.1 (over HTTP/2:
// tls_test.cpp).
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "integration/http/echo_server.hpp"
#include "integration/http/raw_connection.hpp"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;

const std::string kHold = "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nheld";


// Everything at once: an answer being waited for is written and ends its
// connection; an idle kept-alive connection and one that has sent half a
// head are closed at once; nothing new is accepted; Shutdown returns as
// soon as the last connection is gone, well before its grace.
TEST(Shutdown, FinishesReceivedRequestsAndClosesTheRest) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  const uint16_t port = server.Port();

  RawConnection busy(port);
  ASSERT_TRUE(busy.Send(kHold));
  ASSERT_TRUE(server.WaitHeld(1));

  RawConnection idle(port);
  ASSERT_TRUE(idle.Send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_TRUE(idle.ReadUntil(HasWholeReply, 10s)) << idle.received();

  RawConnection halfHead(port);
  ASSERT_TRUE(halfHead.Send("POST /half HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(50ms);  // the server has read it

  auto started = std::chrono::steady_clock::now();
  std::future<void> stopped = std::async(std::launch::async, [&] { server.server().Shutdown(30s); });

  EXPECT_TRUE(idle.WaitClosed(5s)) << "an idle connection is closed at once";
  EXPECT_TRUE(halfHead.WaitClosed(5s)) << "a request not received whole is not waited for";
  EXPECT_FALSE(RawConnection(port).ok()) << "a new connection was accepted during the stop";
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "returned before the held answer";

  server.ReleaseHeld();
  ASSERT_TRUE(busy.ReadUntil(HasWholeReply, 10s)) << busy.received();
  EXPECT_EQ(busy.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << busy.received();
  EXPECT_NE(busy.received().find("\r\nConnection: close\r\n"), std::string::npos) << busy.received();
  EXPECT_TRUE(busy.WaitClosed(5s));
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// An answer that never comes is given up on when the grace runs out.
TEST(Shutdown, GraceBoundsTheWait) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  RawConnection busy(server.Port());
  ASSERT_TRUE(busy.Send(kHold));
  ASSERT_TRUE(server.WaitHeld(1));
  auto started = std::chrono::steady_clock::now();
  server.server().Shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(busy.WaitClosed(5s));
  server.ReleaseHeld();  // after the stop: dropped, nothing breaks
}

}  // namespace
}  // namespace quorvel::http
