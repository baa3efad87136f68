// Parsing of the listener's address.
#include "http/listen_address.hpp"

namespace quorvel::http {

// Cuts the text at its last colon, applies the bracket rules to the host, then reads the port
// digit by digit. The first broken rule ends the parse with an error that quotes the whole input.
// The host's own form is not checked, so "[x]:80" gives the host "x".
StatusOr<ListenAddress> ParseListenAddress(std::string_view address) {
  std::string quoted = "address " + std::string(address) + ": ";
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Status::Error(quoted + "missing port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);

  ListenAddress parsed;
  if (!host.empty() && host.front() == '[') {
    // "[::1]" without a port lands here: its last colon is inside the brackets, which leaves "[:"
    // as the host.
    if (host.size() < 2 || host.back() != ']') return Status::Error(quoted + "missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Status::Error(quoted + "unexpected '[' or ']' in address");
    }
  } else {
    if (host.find(':') != std::string_view::npos) {
      return Status::Error(quoted + "too many colons in address (an IPv6 address needs brackets)");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Status::Error(quoted + "unexpected '[' or ']' in address");
    }
  }
  parsed.host = std::string(host);

  if (port.empty()) return Status::Error(quoted + "missing port");
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Status::Error(quoted + "invalid port \"" + std::string(port) + "\"");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so value stays below 655360 and cannot wrap however long the port
    // is. Leading zeros pass: "0080" is 80.
    if (value > 65535) return Status::Error(quoted + "port " + std::string(port) + " out of range");
  }
  parsed.port = static_cast<uint16_t>(value);
  return parsed;
}

}  // namespace quorvel::http
