// The HTTP platform layer: a listener serving HTTP/1.1 (and 1.0) in plain
// text, or TLS with ALPN offering "h2" then "http/1.1", and HTTP/2 over it.
// It knows nothing of SOAP: every request whose path is clean goes to one
// Handler; an unclean path (repeated slash, "." or ".." segment) is answered
// with a 301 to the cleaned path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"

namespace quorvel::http {

struct Header {
  std::string name;   // as received (HTTP/2 names arrive in lower case)
  std::string value;
};

struct Request {
  std::string method;  // as received, letter case kept
  std::string target;  // path and query
  int version = 11;    // 10, 11 or 20
  std::vector<Header> headers;  // arrival order; no HTTP/2 pseudo-headers
  std::string body;
  // The body was longer than the configured limit: `body` is empty, the
  // rest was not read, and the connection closes after the reply.
  bool bodyTooLarge = false;
  bool chunked = false;  // the body arrived in chunked framing
  std::string remote;    // peer address, for diagnostics

  // The first value of the header `name` (ASCII case-insensitive), or null.
  const std::string* FirstHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // sent in this order
  std::string body;

  void AddHeader(std::string name, std::string value);
};

// Sends the response; call exactly once, from any thread.
using Responder = std::function<void(Response)>;

// Called on an I/O thread for every routed request. Must not block: work
// that may block goes to a WorkerPool, which then calls the Responder.
using Handler = std::function<void(Request&&, Responder)>;

struct ServerOptions {
  std::string address;  // "host:port" as configured; an IPv6 host in brackets
  std::string certFile; // empty: plain HTTP
  std::string keyFile;
  int64_t maxRequestBytes = 64 * 1024 * 1024;  // 0: no limit
  int ioThreads = 0;  // 0: one per core
};

class Server {
 public:
  virtual ~Server() = default;

  // Binds, loads the certificate and key, and starts serving on background
  // I/O threads. Fails with the reason when listening cannot start.
  static StatusOr<std::unique_ptr<Server>> Start(const ServerOptions& options, Handler handler);

  // The bound port (useful when the configured port is 0).
  virtual uint16_t Port() const = 0;
  // Blocks until Stop() is called (from another thread).
  virtual void Wait() = 0;
  virtual void Stop() = 0;
};

}  // namespace quorvel::http
