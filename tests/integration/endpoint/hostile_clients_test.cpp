// The server binary against clients that try to take it down: heads that
// declare huge bodies, bodies that exhaust memory, a flood of stalled
// connections under the usual descriptor limit, and a peak of memory that
// must be given back. Each runs the real process under the limit it is
// about (`ulimit` in a shell that then becomes the server).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "support/process.hpp"

namespace quorvel::endpoint_test {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::ScratchDir;

using Clock = std::chrono::steady_clock;

// A sanitizer's runtime maps terabytes of shadow memory and keeps freed
// memory in quarantine: address-space limits and RSS readings say nothing
// about the server then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#define SKIP_UNDER_SANITIZERS() \
  if (kSanitized) GTEST_SKIP() << "memory limits and readings do not apply under a sanitizer"

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connection that connects at once and sends what it is given, never
// waiting for room; it reads nothing unless asked.
class Socket {
 public:
  explicit Socket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the server ended the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The first reply, read within `timeout` (empty when none came).
  std::string Reply(std::chrono::milliseconds timeout) {
    std::string got;
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto deadline = Clock::now() + timeout;
    while (ParseRawReply(got).size == 0 && Clock::now() < deadline) {
      char buffer[8192];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// The server binary on a free port under `limits` (ulimit options, e.g.
// "-v 524288"), serving the SQLite driver; null (and a failure) when it
// does not answer.
struct Running {
  std::unique_ptr<BackgroundProcess> process;
  uint16_t port = 0;
};

Running StartLimited(const ScratchDir& dir, const std::string& limits, const std::string& extraIni = "") {
  Running r;
  r.port = FreePort();
  std::string ini = dir.Write("quorvel.ini", "[server]\ndb = sqlite\nconstr = " + dir.File("app.db") +
                                                 "\ninterface = 127.0.0.1\nport = " + std::to_string(r.port) +
                                                 "\nlower_case_column = false\nmax_rows = 100\n" + extraIni);
  r.process = BackgroundProcess::Start("/bin/bash", {"-c", "ulimit " + limits + " && exec \"$0\" -c \"$1\"",
                                                     QUORVEL_BINARY, ini});
  if (!r.process) return r;
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && r.process->Running();) {
    Socket probe(r.port);
    if (probe.ok() && probe.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
        ParseRawReply(probe.Reply(5s)).status == 404) {
      return r;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the server never answered; its log:\n" << r.process->Stderr();
  r.process.reset();
  return r;
}

std::string Login() {
  std::string body = RequestEnvelope(Op("Login", "<uid>u</uid><pwd>p</pwd>"));
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A new client logs in, and gets its session.
void ExpectServed(uint16_t port, std::chrono::milliseconds within = 10s) {
  Socket client(port);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(Login()));
  RawReply reply = ParseRawReply(client.Reply(within));
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.Header("Set-Cookie"), nullptr);
}

constexpr const char* kAddressSpace = "-v 524288";  // 512 MiB, of which the idle server maps about 120

// Heads that declare bodies near max_request_bytes, with ten bytes of each:
// reserving the declared length ran the process out of memory.
TEST(HostileClients, DeclaredBodyLengthsReserveNothing) {
  SKIP_UNDER_SANITIZERS();
  ScratchDir dir;
  Running server = StartLimited(dir, kAddressSpace);
  ASSERT_TRUE(server.process);
  std::vector<std::unique_ptr<Socket>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<Socket>(server.port));
    ASSERT_TRUE(clients.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n0123456789"));
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server.process->Running()) << server.process->Stderr();
  ExpectServed(server.port);
  EXPECT_EQ(server.process->Stderr().find("bad_alloc"), std::string::npos) << server.process->Stderr();
}

// Bodies that really arrive until memory runs out: the allocation that
// fails ends its own connection, with a log line, and the server goes on.
TEST(HostileClients, OutOfMemoryEndsOneConnectionNotTheProcess) {
  SKIP_UNDER_SANITIZERS();
  ScratchDir dir;
  Running server = StartLimited(dir, kAddressSpace);
  ASSERT_TRUE(server.process);
  const std::string chunk(1024 * 1024, 'm');
  std::vector<std::unique_ptr<Socket>> clients;
  int refused = 0;
  for (int i = 0; i < 24 && server.process->Running(); ++i) {
    clients.push_back(std::make_unique<Socket>(server.port));
    bool sent = clients.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n");
    for (int mb = 0; sent && mb < 24; ++mb) sent = clients.back()->Send(chunk);
    if (!sent) ++refused;
  }
  ASSERT_TRUE(server.process->Running()) << server.process->Stderr();
  EXPECT_GT(refused, 0) << "memory never ran out: the test proves nothing";
  EXPECT_TRUE(server.process->WaitForStderr("closing it: std::bad_alloc", 10s)) << server.process->Stderr();
  clients.clear();
  ExpectServed(server.port);
}

// The usual soft limit of 1024 descriptors and 2,000 connections that send
// nothing (with a head time-out of five minutes, so that it is not what
// frees the places): a new client is still served at once.
TEST(HostileClients, StalledConnectionsDoNotLockNewClientsOut) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1400) GTEST_SKIP() << "this test needs 1400 descriptors of its own";
  rlimit raised = own;
  raised.rlim_cur = std::min<rlim_t>(own.rlim_max, 2300);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const int stalledCount = static_cast<int>(std::min<rlim_t>(2000, raised.rlim_cur - 200));

  ScratchDir dir;
  Running server = StartLimited(dir, "-n 1024", "header_timeout = 300\n");
  ASSERT_TRUE(server.process);
  std::vector<std::unique_ptr<Socket>> stalled;
  for (int i = 0; i < stalledCount; ++i) {
    stalled.push_back(std::make_unique<Socket>(server.port));
    if (!stalled.back()->ok()) break;
  }
  EXPECT_GT(stalled.size(), 1100u) << "not enough stalled connections to fill the server";
  std::this_thread::sleep_for(200ms);

  auto started = Clock::now();
  ExpectServed(server.port, 20s);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  RecordProperty("new_client_wait_ms", std::to_string(waited.count()));
  EXPECT_LT(waited, 5s) << "a new client waited " << waited.count() << " ms";
  EXPECT_TRUE(server.process->Running());
  stalled.clear();
  ::setrlimit(RLIMIT_NOFILE, &own);

  // The log says what happened without a line per connection.
  std::string log = server.process->Stderr();
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_LT(lines, 200u) << log.substr(0, 2000);
}

int64_t RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// 16 bodies of 16 MB held at once make a peak of a quarter of a gigabyte;
// once they are answered the memory goes back to the system within
// seconds, to near where it started.
TEST(HostileClients, MemoryOfAPeakIsGivenBack) {
  SKIP_UNDER_SANITIZERS();
  ScratchDir dir;
  Running server = StartLimited(dir, "-n 1024");
  ASSERT_TRUE(server.process);
  ExpectServed(server.port);
  const int64_t start = RssKiB(server.process->pid());

  const std::string body(16 * 1024 * 1024, ' ');
  const std::string envelope = RequestEnvelope(Op("getLastErrorText"));
  std::vector<std::unique_ptr<Socket>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Socket>(server.port));
    ASSERT_TRUE(clients.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nCookie: session_id=abcdefabcdef\r\n"
                                     "Content-Length: " +
                                     std::to_string(envelope.size() + body.size()) + "\r\n\r\n" + envelope +
                                     body.substr(1)));
  }
  std::this_thread::sleep_for(1s);
  const int64_t peak = RssKiB(server.process->pid());
  EXPECT_GT(peak, start + 200 * 1024) << "no peak to give back";
  for (auto& client : clients) {
    ASSERT_TRUE(client->Send(" "));
    EXPECT_EQ(ParseRawReply(client->Reply(20s)).status, 200);
  }
  clients.clear();

  int64_t now = peak;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
    now = RssKiB(server.process->pid());
    if (now <= start * 6 / 5 + 2048) break;
  }
  RecordProperty("rss_kib", std::to_string(start) + " " + std::to_string(peak) + " " + std::to_string(now));
  EXPECT_LE(now, start * 6 / 5 + 2048) << "RSS start " << start << " KiB, peak " << peak << " KiB, after " << now
                                       << " KiB";
}

}  // namespace
}  // namespace quorvel::endpoint_test
