// The listener's "host:port" address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.hpp"

namespace quorvel::http {

struct ListenAddress {
  std::string host;  // brackets of an IPv6 address removed; empty: every interface
  uint16_t port = 0;
};

// Splits at the last colon. An IPv6 address must be in brackets
// ("[::1]:8080"); a host holding a colon outside brackets is malformed, as is
// a port that is not 0 to 65535 in decimal.
StatusOr<ListenAddress> ParseListenAddress(std::string_view address);

}  // namespace quorvel::http
