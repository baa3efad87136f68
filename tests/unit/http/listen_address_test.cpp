// The listener's "host:port" address.
#include "http/listen_address.hpp"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

TEST(ParseListenAddress, Table) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    // Both ends of the 16-bit range are accepted, 0 and 65535, and 65536 is the first value
    // refused.
    uint16_t port;
    const char* reason;  // part of the error text
  };
  // An IPv6 host needs brackets, because in "::1:8080" the port cannot be told from the address.
  // The brackets are not part of the parsed host: "[::1]:8080" gives "::1".
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, ""},
      {"0.0.0.0:0", true, "0.0.0.0", 0, ""},
      {"localhost:65535", true, "localhost", 65535, ""},
      {":8080", true, "", 8080, ""},
      {"[::1]:8080", true, "::1", 8080, ""},
      {"[::]:80", true, "::", 80, ""},
      {"[fe80::1%lo]:80", true, "fe80::1%lo", 80, ""},
      {"::1:8080", false, "", 0, "too many colons"},
      {"[::1]8080", false, "", 0, "missing ']'"},
      {"[::1:8080", false, "", 0, "missing ']'"},
      {"127.0.0.1", false, "", 0, "missing port"},
      {"127.0.0.1:", false, "", 0, "missing port"},
      {"127.0.0.1:65536", false, "", 0, "out of range"},
      {"127.0.0.1:99999999999999999999", false, "", 0, "out of range"},
      {"127.0.0.1:-1", false, "", 0, "invalid port"},
      {"127.0.0.1:http", false, "", 0, "invalid port"},
      {"127.0.0.1: 80", false, "", 0, "invalid port"},
      {"a]b:80", false, "", 0, "unexpected"},
  };
  for (const Case& c : cases) {
    StatusOr<ListenAddress> parsed = ParseListenAddress(c.address);
    // Stops the test on a mismatch, so that host and port are read only from a result that holds a
    // value.
    ASSERT_EQ(parsed.ok(), c.ok) << c.address << ": " << parsed.status().message();
    if (c.ok) {
      EXPECT_EQ(parsed->host, c.host) << c.address;
      EXPECT_EQ(parsed->port, c.port) << c.address;
    } else {
      // Looks for a fragment only, so the rest of the message may change without breaking the row.
      // An out-of-range port and a non-numeric one must still be told apart.
      EXPECT_NE(parsed.status().message().find(c.reason), std::string::npos)
          << c.address << ": " << parsed.status().message();
      EXPECT_NE(parsed.status().message().find(c.address), std::string::npos) << "names the address";
    }
  }
}

}  // namespace
}  // namespace quorvel::http
