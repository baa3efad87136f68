// A test fixture serving TLS: a certificate made for the test, server
// options that use it, and client options that trust it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/tls_cert.hpp"

namespace quorvel::http {

class Tls : public ::testing::Test {
 protected:
  void SetUp() override { cert_ = testing::MakeTestCertificate(dir_.path()); }

  ServerOptions Options(int64_t maxRequestBytes = 64 * 1024 * 1024) const {
    ServerOptions options;
    options.certFile = cert_.certFile;
    options.keyFile = cert_.keyFile;
    options.maxRequestBytes = maxRequestBytes;
    return options;
  }
  testing::HttpClientOptions Client(testing::HttpClientOptions::Version version) const {
    testing::HttpClientOptions options;
    options.version = version;
    options.caFile = cert_.certFile;
    return options;
  }

  testing::ScratchDir dir_;
  testing::TestCertificate cert_;
};

}  // namespace quorvel::http
