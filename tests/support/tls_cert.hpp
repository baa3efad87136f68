// A self-signed certificate for tests, made at test time: an EC P-256 key
// and a certificate for "localhost", 127.0.0.1 and ::1, valid for a day,
// written as PEM files into a directory. Clients trust it by using the
// certificate file as their CA file.
#pragma once

#include <string>

namespace quorvel::testing {

struct TestCertificate {
  std::string certFile;  // PEM certificate
  std::string keyFile;   // PEM private key (unencrypted)
};

// Writes `<prefix>cert.pem` and `<prefix>key.pem` into `dir`. Fails the
// current test (and returns empty paths) when OpenSSL fails.
TestCertificate MakeTestCertificate(const std::string& dir, const std::string& prefix = "");

}  // namespace quorvel::testing
