/*
 * Checks the address built from a request: the scheme follows the TLS flag, the host comes from
 * the Host header and the path from the target without its query. A host that is not plain is
 * replaced whole by the caller's fallback, never repaired. ListenHost is checked separately, from
 * an interface and a port.
 */
#include "service/wsdl.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::service {
namespace {

TEST(Wsdl, AddressTakesOnlyAPlainHostFromTheRequest) {
  struct Case {
    bool tls;
    std::optional<std::string> host;
    std::string target;
    std::string address;
  };
  // In the last case the path holds bytes outside ASCII: it shrinks to a single slash while the
  // host is kept, so host and path are judged separately.
  const Case cases[] = {
      {false, "db.example.com:8080", "/svc.asmx?wsdl", "http://db.example.com:8080/svc.asmx"},
      {true, "db.example.com", "/?WSDL", "https://db.example.com/"},
      {false, "10.1.2.3:80", "/a/b?wsdl", "http://10.1.2.3:80/a/b"},
      {false, "[::1]:9000", "/?wsdl", "http://[::1]:9000/"},
      {false, "[fe80::1%eth0]", "/?wsdl", "http://fallback:1/"},  // a zone is not copied
      {false, "a\"b", "/?wsdl", "http://fallback:1/"},
      {false, "a<b>", "/?wsdl", "http://fallback:1/"},
      {false, "a b", "/?wsdl", "http://fallback:1/"},
      {false, "host:123456", "/?wsdl", "http://fallback:1/"},
      {false, "host:", "/?wsdl", "http://fallback:1/"},
      {false, ":80", "/?wsdl", "http://fallback:1/"},
      {false, "", "/?wsdl", "http://fallback:1/"},
      {false, std::nullopt, "/?wsdl", "http://fallback:1/"},
      // The path is the request's, its XML-special characters escaped.
      {false, "h", "/a&b'c?wsdl", "http://h/a&amp;b&apos;c"},
      {false, "h", "/caf\xc3\xa9?wsdl", "http://h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)") + " " + c.target);
    http::Request request;
    request.tls = c.tls;
    request.target = c.target;
    // With nullopt no header is sent at all, which differs from the case with an empty one.
    if (c.host) request.headers.push_back({"Host", *c.host});
    EXPECT_EQ(WsdlAddress(request, "fallback:1"), c.address);
  }
}

TEST(Wsdl, ListenHostStandsInForAWildcardInterface) {
  EXPECT_EQ(ListenHost("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(ListenHost("[::1]", 8080), "[::1]:8080");
  // Clients cannot usefully connect to a wildcard address, so localhost replaces it and the port
  // stays. An empty interface counts as a wildcard too.
  EXPECT_EQ(ListenHost("0.0.0.0", 8080), "localhost:8080");
  EXPECT_EQ(ListenHost("[::]", 80), "localhost:80");
  EXPECT_EQ(ListenHost("", 80), "localhost:80");
}

}  // namespace
}  // namespace quorvel::service
