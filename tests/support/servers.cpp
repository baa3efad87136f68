/*
 * Looks up test settings in a file of KEY=value lines. The file is read once per process, by the
 * first lookup, and later lookups use the map kept from then.
 */
#include "support/servers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace quorvel::testing {

std::string ServerSetting(const std::string& key) {
  static std::once_flag once;
  static std::map<std::string, std::string> settings;
  std::call_once(once, [] {
    const char* path = std::getenv("QUORVEL_TEST_SERVERS_ENV");
    std::ifstream in(path ? path : QUORVEL_TEST_SERVERS_ENV);
    std::string line;
    while (std::getline(in, line)) {
      // Splitting at the first '=' lets a value hold more of them: "K=host=a port=1" gives "host=a
      // port=1".
      auto eq = line.find('=');
      if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
  });
  auto it = settings.find(key);
  if (it != settings.end()) return it->second;
  const char* require = std::getenv("QUORVEL_REQUIRE_SERVERS");
  if (require && std::string(require) == "1") {
    ADD_FAILURE() << "test database setting " << key << " is missing (servers not started?)";
  }
  return "";
}

}  // namespace quorvel::testing
