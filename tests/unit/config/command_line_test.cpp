// The command-line rule: no argument or "-c path"; anything else is a usage
// error.
#include "config/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::config {
namespace {

TEST(CommandLine, Forms) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"quorvel"}, "/usr/local/etc/quorvel.ini"},
      {{"quorvel", "-c", "conf/a.ini"}, "conf/a.ini"},
      {{"/opt/bin/other-name", "-c", ""}, ""},
      {{"quorvel", "-c"}, std::nullopt},
      {{"quorvel", "a.ini"}, std::nullopt},
      {{"quorvel", "-C", "a.ini"}, std::nullopt},
      {{"quorvel", "--c", "a.ini"}, std::nullopt},
      {{"quorvel", "-c=a.ini", "x"}, std::nullopt},
      {{"quorvel", "-c", "a.ini", "extra"}, std::nullopt},
      {{"quorvel", "a.ini", "-c"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigPathFromArgs(static_cast<int>(c.argv.size()), c.argv.data()), c.want)
        << "argc " << c.argv.size() << (c.argv.size() > 1 ? std::string(" first ") + c.argv[1] : "");
  }
}

}  // namespace
}  // namespace quorvel::config
