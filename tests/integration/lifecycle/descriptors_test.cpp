// The descriptor limit: a server started with a low soft limit runs with
// its hard limit, and says so in its log when even that is low for the
// connections it accepts (half the limit by default) and the database
// connections of a thousand sessions.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "support/soap_client.hpp"

namespace quorvel {
namespace {

using testing::ServiceConfig;
using testing::ServiceProcess;

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  static const std::regex line(R"(Max open files\s+(\S+)\s+(\S+)\s+files\s*)");
  std::smatch m;
  for (std::string text; std::getline(in, text);) {
    if (std::regex_match(text, m, line)) return {m[1], m[2]};
  }
  return {"?", "?"};
}

TEST(Descriptors, SoftLimitRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct Case {
    std::string limits;  // prlimit's soft:hard
    std::string runsWith;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      // What a service manager or a shell gives by default.
      {"256:1024", "1024", "descriptor limit 1024 is low for 512 HTTP connections and 1000 database connections"},
      {"256:8192", "8192", ""},  // room for a thousand clients
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 8192 && ::geteuid() != 0) {
      GTEST_SKIP() << "this process's hard limit is too low to give the server 8192";
    }
    ServiceConfig config;
    config.db = "sqlite";
    config.constr = ":memory:";
    config.launcher = {"/usr/bin/prlimit", "--nofile=" + c.limits};
    auto server = ServiceProcess::Start(config);
    ASSERT_TRUE(server);
    auto [soft, hard] = OpenFileLimits(server->process().pid());
    EXPECT_EQ(soft, c.runsWith);
    EXPECT_EQ(hard, c.runsWith);
    // The warning comes before the start line; the log arrives through a pipe.
    ASSERT_TRUE(server->WaitForLog("start server at")) << server->Log();
    if (c.warning.empty()) {
      EXPECT_EQ(server->Log().find("descriptor limit"), std::string::npos) << server->Log();
    } else {
      EXPECT_NE(server->Log().find(c.warning), std::string::npos) << server->Log();
    }
  }
}

}  // namespace
}  // namespace quorvel
