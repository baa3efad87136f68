// The command-line rule of the server.
#include "config/command_line.hpp"

namespace quorvel::config {

std::optional<std::string> ConfigPathFromArgs(int argc, const char* const* argv) {
  if (argc == 1) return std::string(kDefaultConfigPath);
  if (argc == 3 && std::string_view(argv[1]) == "-c") return std::string(argv[2]);
  return std::nullopt;
}

}  // namespace quorvel::config
