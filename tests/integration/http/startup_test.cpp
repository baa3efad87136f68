// Server::Start refuses to start, with the reason, when it cannot listen.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include "integration/http/echo_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/tls_cert.hpp"

namespace quorvel::http {
namespace {

// Runs Server::Start over a table of bad addresses and bad certificate or key files, and expects
// each call to fail with a message that contains every listed fragment.
TEST(ServerStart, FailuresCarryTheReason) {
  testing::ScratchDir dir;
  // Two separate pairs, so that a's certificate with b's key gives two readable files that do not
  // belong together.
  testing::TestCertificate a = testing::MakeTestCertificate(dir.path(), "a-");
  testing::TestCertificate b = testing::MakeTestCertificate(dir.path(), "b-");
  std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
  // Holds its port until the test ends, which is what makes the "in use" rows fail.
  EchoServer busy;
  ASSERT_TRUE(busy.ok());
  std::string busyAddress = "127.0.0.1:" + std::to_string(busy.Port());

  struct Case {
    std::string address;
    std::string certFile;
    std::string keyFile;
    std::vector<std::string> reasons;  // each must appear in the error text
  };
  const Case cases[] = {
      {busyAddress, "", "", {busyAddress, "in use"}},
      {busyAddress, a.certFile, a.keyFile, {"in use"}},
      {"::1:8080", "", "", {"::1:8080", "too many colons"}},
      {"127.0.0.1:65536", "", "", {"out of range"}},
      {"127.0.0.1:port", "", "", {"invalid port"}},
      {"127.0.0.1", "", "", {"missing port"}},
      {"192.0.2.1:0", "", "", {"192.0.2.1:0", "assign"}},  // not an address of this host
      {"no-such-host.invalid:0", "", "", {"no-such-host.invalid"}},
      {"127.0.0.1:0", dir.File("missing.pem"), a.keyFile, {"missing.pem", "No such file"}},
      {"127.0.0.1:0", a.certFile, dir.File("missing-key.pem"), {"missing-key.pem", "No such file"}},
      {"127.0.0.1:0", a.certFile, "", {"key"}},
      {"127.0.0.1:0", garbage, a.keyFile, {"garbage.pem"}},
      {"127.0.0.1:0", a.certFile, garbage, {"garbage.pem"}},
      {"127.0.0.1:0", a.certFile, b.keyFile, {"does not match"}},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, so no path or address carries over from the one before.
    ServerOptions options;
    options.address = c.address;
    options.certFile = c.certFile;
    options.keyFile = c.keyFile;
    auto started = Server::Start(options, [](Request&&, Responder respond) { respond(Response{}); });
    // Stops the test if a row starts after all, since the error message is read next.
    ASSERT_FALSE(started.ok()) << c.address << " " << c.certFile << " " << c.keyFile;
    for (const std::string& reason : c.reasons) {
      // Fragments rather than whole messages are compared, and a missing one does not stop the
      // others from being checked.
      EXPECT_NE(started.status().message().find(reason), std::string::npos)
          << "\"" << started.status().message() << "\" lacks \"" << reason << "\"";
    }
  }
}

// The counterpart to the unresolvable name above: a host name, not just a numeric address, can be
// listened on.
TEST(ServerStart, ResolvesHostNames) {
  ServerOptions options;
  options.address = "localhost:0";
  EchoServer server(options);
  EXPECT_TRUE(server.ok());
}

}  // namespace
}  // namespace quorvel::http
