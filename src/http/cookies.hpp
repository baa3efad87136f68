// Cookies sent by a client in its Cookie headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"

namespace quorvel::http {

struct Cookie {
  std::string name;
  std::string value;  // surrounding double quotes removed
};

// Every well-formed cookie of every Cookie header, in arrival order. Pairs
// are split at ';' and trimmed of blanks and tabs; a pair without '=' is a
// name with an empty value. A cookie is skipped when its name is not a token
// or its value (after a surrounding pair of double quotes is removed) holds a
// byte other than printable ASCII, or a '"', ';' or '\'.
std::vector<Cookie> ParseCookies(const Request& request);
std::vector<Cookie> ParseCookieHeader(std::string_view header);

// The value of the first well-formed cookie named exactly `name`.
std::optional<std::string> FindCookie(const Request& request, std::string_view name);

}  // namespace quorvel::http
