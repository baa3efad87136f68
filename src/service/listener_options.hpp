// The listener's options from the settings: address, certificate, limits
// and time-outs, and the early credential check.
#pragma once

#include "config/globals.hpp"
#include "http/server.hpp"

namespace quorvel::service {

http::ServerOptions ListenerOptions(const config::Settings& settings, const config::CertPaths& certs);

}  // namespace quorvel::service
