// HTTP Basic credentials of a request, and a comparison that does not leak
// through its running time how much of a secret was guessed right.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace quorvel::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// From the first Authorization header of the request: the scheme "Basic "
// (letter case ignored), then standard base64 (the alphabet with '+' and
// '/', '='-padded to a multiple of four characters, nothing else: no blanks,
// no line breaks), whose decoded text is split at its first colon. Nothing
// when there is no such header or it fails any of these rules.
std::optional<BasicCredentials> ParseBasicAuth(const Request& request);
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization);

// Strict standard base64 as above; nothing when `text` breaks a rule.
std::optional<std::string> DecodeBase64(std::string_view text);

// Equal bytes, in a time that depends on the lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quorvel::http
