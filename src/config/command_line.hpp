// The server's command line: nothing, or "-c" and the path of the INI file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::config {

inline constexpr std::string_view kDefaultConfigPath = "/usr/local/etc/quorvel.ini";

// Written on standard output, trailing blank included, for any other
// command line.
inline constexpr std::string_view kUsageLine = "Usage: quorvel -c path_to_ini \n";

// The configuration path for `argv` (argv[0] is the program), or nothing
// when the command line is not one of the two accepted forms. The path is
// used as given; a relative one is taken from the working directory.
std::optional<std::string> ConfigPathFromArgs(int argc, const char* const* argv);

}  // namespace quorvel::config
