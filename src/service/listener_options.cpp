// The listener's options from the settings.
#include "service/listener_options.hpp"

#include <chrono>
#include <string>

#include "service/endpoint.hpp"

namespace quorvel::service {

// Copies the loaded settings and certificate paths into a fresh options value for the HTTP server,
// checking no ranges itself, so bad values pass straight through.
http::ServerOptions ListenerOptions(const config::Settings& settings, const config::CertPaths& certs) {
  using std::chrono::seconds;
  http::ServerOptions options;
  options.address = settings.If + ":" + std::to_string(settings.Port);
  // The certificate path alone decides: when it is empty, keyFile is ignored too and both options
  // keep their defaults.
  if (!certs.certFile.empty()) {
    options.certFile = certs.certFile;
    options.keyFile = certs.keyFile;
  }
  options.maxRequestBytes = settings.MaxRequestBytes;
  options.headerTimeout = seconds(settings.HeaderTimeout);
  options.bodyTimeout = seconds(settings.BodyTimeout);
  options.keepAliveTimeout = seconds(settings.KeepAliveTimeout);
  options.tlsHandshakeTimeout = seconds(settings.TlsHandshakeTimeout);
  options.writeTimeout = seconds(settings.WriteTimeout);
  options.maxConnections = settings.MaxConnections;
  // The cast does not clamp: only values from 0 to 4294967295 arrive unchanged.
  options.http2MaxStreams = static_cast<uint32_t>(settings.Http2MaxStreams);
  options.http2BodyBudget = settings.Http2BodyBudget;
  options.earlyCheck = EarlyCredentialCheck;
  return options;
}

}  // namespace quorvel::service
