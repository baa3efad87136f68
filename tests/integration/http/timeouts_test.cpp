// The time-outs of HTTP/1 connections: what each wait on a client is
// allowed, that progress counts where it should, that each can be turned
// off, and what the log says when one ends a connection.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "integration/http/echo_server.hpp"
#include "integration/http/raw_connection.hpp"
#include "support/log_capture.hpp"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 500ms;
// Far beyond kTimeout: a connection the server meant to close is closed by
// then even on a busy machine.
constexpr auto kLate = 10s;

ServerOptions ShortTimeouts() {
  ServerOptions options;
  options.headerTimeout = kTimeout;
  options.bodyTimeout = kTimeout;
  options.keepAliveTimeout = kTimeout;
  options.writeTimeout = kTimeout;
  return options;
}


// Sends `bytes` one byte every `pause`, for as long as the connection lasts.
bool Trickle(RawConnection& c, const std::string& bytes, std::chrono::milliseconds pause) {
  for (char b : bytes) {
    if (!c.Send(std::string(1, b))) return false;
    std::this_thread::sleep_for(pause);
    if (c.ReadUntil([&](const std::string&) { return c.closed(); }, 1ms)) return false;
  }
  return true;
}

struct Stall {
  const char* name;
  // Brings the connection into the stall; false if the server ended it
  // before the stall began.
  std::function<bool(RawConnection&)> begin;
  const char* logLine;  // expected in the log, or "" for none
  bool idle;            // counted as an idle close rather than a time-out
};

TEST(Timeouts, EachStallEndsItsConnectionAfterItsTimeout) {
  const std::string big(16 * 1024 * 1024, 'r');
  const Stall stalls[] = {
      {"nothing sent after connecting", [](RawConnection&) { return true; }, "no complete request head within 0.5 s",
       false},
      {"half a head", [](RawConnection& c) { return c.Send("POST /x HTTP/1.1\r\nHost: x\r\n"); },
       "no complete request head within 0.5 s", false},
      // Bytes that keep coming do not stretch the time for the head.
      {"a head trickling in",
       [](RawConnection& c) { return !Trickle(c, "POST /x HTTP/1.1\r\nX-Slow: " + std::string(100, 's'), 50ms); },
       "no complete request head within 0.5 s", false},
      {"a body that stops",
       [](RawConnection& c) { return c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"); },
       "request body stalled for 0.5 s", false},
      {"idle after an answer",
       [](RawConnection& c) {
         return c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi") && c.ReadUntil(HasWholeReply, kLate);
       },
       "", true},
      // The answer is as large as the request: the client sends it all and
      // never reads.
      {"an answer not read",
       [&](RawConnection& c) {
         return c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                       big);
       },
       "reply not read for 0.5 s", false},
  };
  for (const Stall& stall : stalls) {
    SCOPED_TRACE(stall.name);
    testing::LogCapture log;
    EchoServer server(ShortTimeouts());
    ASSERT_TRUE(server.ok());
    RawConnection c(server.Port(), 4096);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(stall.begin(c)) << "ended before the stall began";
    // Not by reading, which would take the answer that is not to be read.
    auto ended = [&] {
      ServerStats s = server.server().Stats();
      return s.timeoutsClosed + s.idleClosed != 0;
    };
    for (auto deadline = std::chrono::steady_clock::now() + kLate; !ended() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    ServerStats after = server.server().Stats();
    EXPECT_EQ(after.idleClosed, stall.idle ? 1u : 0u);
    EXPECT_EQ(after.timeoutsClosed, stall.idle ? 0u : 1u);
    EXPECT_TRUE(c.WaitClosed(kLate)) << "still open long after the time-out";
    std::vector<std::string> lines = log.Lines();
    if (*stall.logLine == '\0') {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << "one short line per connection";
      EXPECT_NE(lines[0].find("http: closed connection from 127.0.0.1:"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(stall.logLine), std::string::npos) << lines[0];
    }
  }
}

// A body that keeps coming, however slowly, is not cut off, and neither is
// a connection whose time-outs are off.
TEST(Timeouts, ProgressAndZeroKeepAConnection) {
  EchoServer server(ShortTimeouts());
  ASSERT_TRUE(server.ok());
  RawConnection slow(server.Port());
  ASSERT_TRUE(slow.Send("POST /slowbody HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n"));
  // 20 bytes over 2 s, each well within the body time-out.
  EXPECT_TRUE(Trickle(slow, std::string(20, 'b'), 100ms)) << "closed while the body was still coming";
  EXPECT_TRUE(slow.ReadUntil(HasWholeReply, kLate)) << slow.received();
  EXPECT_EQ(slow.received().rfind("HTTP/1.1 200 OK", 0), 0u) << slow.received();

  ServerOptions off;
  off.headerTimeout = off.bodyTimeout = off.keepAliveTimeout = off.writeTimeout = 0ms;
  EchoServer patient(off);
  ASSERT_TRUE(patient.ok());
  RawConnection fresh(patient.Port());
  RawConnection halfHead(patient.Port());
  RawConnection idle(patient.Port());
  ASSERT_TRUE(halfHead.Send("POST /x HTTP/1.1\r\n"));
  ASSERT_TRUE(idle.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_TRUE(idle.ReadUntil(HasWholeReply, kLate));
  std::this_thread::sleep_for(4 * kTimeout);
  for (RawConnection* c : {&fresh, &halfHead, &idle}) {
    EXPECT_FALSE(c->WaitClosed(10ms)) << "a time-out that is off ended a connection";
  }
  EXPECT_EQ(patient.server().Stats().timeoutsClosed + patient.server().Stats().idleClosed, 0u);
}

}  // namespace
}  // namespace quorvel::http
