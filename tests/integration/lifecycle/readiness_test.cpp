// The server under a service manager: READY=1 only once the port accepts
// connections, no READY=1 from a start that fails (whatever its exit
// status), and STOPPING=1 and exit status 0 from an orderly stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "notify_socket.hpp"
#include "support/local_system.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::NotifySocket;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ScratchDir;

int Listener(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `extra` lands at the end of the [server] section, so it holds plain settings, each ending in its
// own newline.
std::string Config(const ScratchDir& dir, uint16_t port, const std::string& extra = "") {
  return "[server]\ndb = sqlite\nconstr = " + dir.File("demo.db") +
         "\ninterface = 127.0.0.1\nport = " + std::to_string(port) +
         "\nlower_case_column = false\nmax_rows = 0\n" + extra;
}

struct StopCase {
  const char* name;
  int signal;
};
// GoogleTest finds this by argument-dependent lookup and prints the signal's name instead of the
// raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ReadinessAndStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ReadinessAndStop, ReadyOnlyOnceListeningThenStoppingAndExitZero) {
  ScratchDir dir;
  NotifySocket notify(dir.File("notify"));
  ProcessOptions options;
  options.extraEnv["NOTIFY_SOCKET"] = notify.path();
  // The port is only known to be unused when asked for; another process can take it before the
  // server binds. Such a start is tried again with a new port, up to three times, while any other
  // missing READY=1 fails the test.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = testing::UnusedLoopbackPort();
    std::string ini = dir.Write("quorvel.ini", Config(dir, port));
    auto server = BackgroundProcess::Start(QUORVEL_BINARY, {"-c", ini}, options);
    ASSERT_TRUE(server);
    std::optional<std::string> ready = notify.WaitFor("READY=1", 30s);
    if (!ready) {
      ProcessResult r = server->Kill();
      if (r.err.find("cannot listen") != std::string::npos) continue;  // lost the port
      FAIL() << "no READY=1; log:\n" << r.err;
    }
    // Taken at once: the manager may start dependent units the moment it
    // reads READY=1.
    EXPECT_TRUE(testing::AcceptsConnections(port)) << "READY=1 before the port accepts connections";
    // `ready` is a single datagram, so this also requires the status text to travel in the same
    // message as READY=1.
    EXPECT_NE(ready->find("STATUS=serving on 127.0.0.1:" + std::to_string(port)), std::string::npos) << *ready;

    // Taken before the signal is sent, so the 5 s limit below covers the whole stop, including the
    // wait for STOPPING=1.
    const auto signalled = std::chrono::steady_clock::now();
    server->Signal(GetParam().signal);
    std::optional<std::string> stopping = notify.WaitFor("STOPPING=1", 10s);
    ASSERT_TRUE(stopping) << server->Stderr();
    EXPECT_NE(stopping->find("EXTEND_TIMEOUT_USEC="), std::string::npos) << *stopping;
    ASSERT_TRUE(server->WaitForExit(15s)) << server->Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << "nothing was in flight";
    ProcessResult r = server->Result();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0);
    // The parameter's name doubles as the expected log text, for example "SIGTERM: stopping".
    EXPECT_NE(r.err.find(std::string(GetParam().name) + ": stopping"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" stopped\n"), std::string::npos) << r.err;
    return;
  }
  // Reached only when all three attempts lost their port, since a completed attempt returns from
  // inside the loop.
  FAIL() << "could not get a free port";
}

INSTANTIATE_TEST_SUITE_P(Signals, ReadinessAndStop,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Readiness, FailedStartsNeverReportReady) {
  ScratchDir dir;
  NotifySocket notify(dir.File("notify"));
  // If something else takes the port before Listener binds it, the assertion on `holder` ends the
  // test rather than letting the "port in use" case run on a false premise.
  const uint16_t taken = testing::UnusedLoopbackPort();
  int holder = Listener(taken);
  ASSERT_GE(holder, 0);
  struct Case {
    const char* name;
    std::string ini;
    int exitStatus;
  };
  // The statuses differ on purpose: a start without db ends with 0, so a manager could not tell
  // from the exit status alone that nothing was served.
  const std::vector<Case> cases = {
      {"no db", "[server]\nconstr = x\nport = 1\nlower_case_column = false\n", 0},
      {"malformed port", "[server]\ndb = sqlite\nconstr = x\nport = eighty\nlower_case_column = false\n", 9},
      {"port in use", Config(dir, taken), 1},
      {"log file in a missing directory", Config(dir, 0, "logfile = " + dir.File("none/quorvel.log") + "\n"), 1},
  };
  ProcessOptions options;
  options.extraEnv["NOTIFY_SOCKET"] = notify.path();
  // The cases share one notification socket, and each looks for a message only after its own
  // process has ended, so whatever turns up belongs to that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ini = dir.Write("quorvel.ini", c.ini);
    ProcessResult r = testing::RunProcess(QUORVEL_BINARY, {"-c", ini}, 60s, options);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    // The process has ended: anything it sent is already queued.
    std::optional<std::string> message = notify.Next(100ms);
    EXPECT_FALSE(message) << "sent: " << *message;
  }
  ::close(holder);
}

}  // namespace
}  // namespace quorvel
