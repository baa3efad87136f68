// The server's life beyond single requests: Shutdown, the graceful stop,
// over plain HTTP/1.1 (over HTTP/2: tls_test.cpp), and the quiet-time hook.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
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

// onQuiet runs once on each I/O thread after a busy spell, not while
// traffic goes on, and not again until there has been traffic again.
TEST(QuietHook, RunsOnEachIoThreadOncePerQuietSpell) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  int calls = 0;
  ServerOptions options;
  options.ioThreads = 2;
  options.quietAfter = 300ms;
  options.onQuiet = [&] {
    std::lock_guard<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
    ++calls;
  };
  EchoServer server(options);
  ASSERT_TRUE(server.ok());
  auto callsNow = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  };
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(callsNow(), 0) << "called before any traffic";

  RawConnection client(server.Port());
  // Traffic every 100 ms for a second: never quiet for 300 ms.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(callsNow(), 0) << "called while traffic went on";
  for (int i = 0; i < 300 && callsNow() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(callsNow(), 2);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(threads.size(), 2u) << "not once on each I/O thread";
  }
  ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"));
  for (int i = 0; i < 300 && callsNow() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(callsNow(), 4) << "not called again after new traffic";
}

}  // namespace
}  // namespace quorvel::http
