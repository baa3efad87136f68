// The HTTP platform layer: a listener serving HTTP/1.1 (and 1.0) in plain
// text, or TLS with ALPN offering "h2" then "http/1.1", and HTTP/2 over it.
// It knows nothing of SOAP: every request whose path is clean goes to one
// Handler; an unclean path (repeated slash, "." or ".." segment) is answered
// with a 301 to the cleaned path (query kept), and a target that names no
// path ("*", authority-form) with a 400. An absolute-form target
// ("http://host/a") is served as its path.
//
// Request headers may take up to 1 MiB over both protocols; over HTTP/2 one
// header field (name and value) is further limited to 64 KiB by nghttp2's
// HPACK decoder, which refuses a longer one.
//
// Connections have no read, write or idle time-outs. HTTP/1 connections
// are kept alive and their pipelined requests answered in order; the
// streams of an HTTP/2 connection are handled concurrently.
//
// Request bodies are read whole before the Handler is called, up to
// maxRequestBytes. A larger one is not read into memory: the Handler gets
// the request with bodyTooLarge set and an empty body. Over HTTP/1 that
// happens as soon as the limit is known to be passed, the rest is not read,
// and the connection closes after the reply; over HTTP/2 the rest of that
// stream's upload is received and dropped, the request is handed on when
// the upload ends, and the connection goes on.
//
// A reply to HEAD carries the headers (Content-Length included) that the
// Handler's reply would have, and no body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/status.hpp"

namespace quorvel::http {

struct Header {
  std::string name;   // as received (HTTP/2 names arrive in lower case)
  std::string value;
};

struct Request {
  std::string method;  // as received, letter case kept
  std::string target;  // clean path and query ("/a/b?x=1")
  int version = 11;    // 10, 11 or 20
  std::vector<Header> headers;  // arrival order; no HTTP/2 pseudo-headers (:authority comes as "host")
  std::string body;
  // The body was longer than the configured limit: `body` is empty and the
  // rest is not kept (see above for what happens to the connection).
  bool bodyTooLarge = false;
  bool chunked = false;  // the body arrived in chunked framing
  std::string remote;    // peer address ("127.0.0.1:5555", "[::1]:5555"), for diagnostics
  bool tls = false;      // arrived over TLS (always so over HTTP/2)
  // The connection's executor. A Handler may wait on it for I/O of its own
  // (a database socket); a Responder called from a handler running there
  // answers at once (see DeliverInlineScope).
  boost::asio::any_io_executor executor;
  // Keeps the I/O context behind `executor` alive: an I/O object bound to it
  // that may outlive the request (and the server) holds this as well.
  std::shared_ptr<void> ioOwner;

  // The first value of the header `name` (ASCII case-insensitive), or null.
  const std::string* FirstHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // sent in this order; the layer adds Date and Content-Length
  std::string body;

  void AddHeader(std::string name, std::string value);
};

// Sends the response. Call it once, from any thread; later calls are
// ignored. If the connection has gone meanwhile the response is dropped
// quietly. A Responder whose last copy is destroyed uncalled answers 500.
using Responder = std::function<void(Response)>;

// While one lives, a Responder whose connection runs on `executor` and is
// called on this thread delivers its answer at once instead of posting it
// to the executor. Create one only in a handler that runs on `executor`
// (a completion bound to Request::executor) and is not nested in the
// connection's own processing.
class DeliverInlineScope {
 public:
  explicit DeliverInlineScope(const boost::asio::any_io_executor& executor);
  ~DeliverInlineScope();
  DeliverInlineScope(const DeliverInlineScope&) = delete;
  DeliverInlineScope& operator=(const DeliverInlineScope&) = delete;

  // The executor of the innermost scope on this thread, or null.
  static const boost::asio::any_io_executor* Current();

 private:
  const boost::asio::any_io_executor* previous_;
};

// Called on an I/O thread for every routed request. Must not block: work
// that may block goes to a WorkerPool, which then calls the Responder. An
// exception escaping the Handler is answered with 500.
using Handler = std::function<void(Request&&, Responder)>;

struct ServerOptions {
  // "host:port": an IPv6 host in brackets ("[::1]:8080"), a host name is
  // resolved (an IPv4 address preferred), an empty host means every
  // interface. Port 0 picks a free port (see Server::Port).
  std::string address;
  std::string certFile;  // PEM certificate chain; empty: plain HTTP
  std::string keyFile;   // PEM private key matching the certificate
  int64_t maxRequestBytes = 64 * 1024 * 1024;  // 0: no limit
  int ioThreads = 0;  // 0: one per core, at least 2
};

// Thread safety: Port, Wait and Stop may be called from any thread.
class Server {
 public:
  virtual ~Server() = default;  // stops the server

  // Loads the certificate and key, binds, listens, and starts serving on
  // background I/O threads. Fails with the reason (malformed address, port
  // out of range, address in use, unreadable certificate or key, key not
  // matching the certificate) when listening cannot start.
  static StatusOr<std::unique_ptr<Server>> Start(const ServerOptions& options, Handler handler);

  // The bound port (useful when the configured port is 0).
  virtual uint16_t Port() const = 0;

  // Blocks until Stop() is called (returns Ok) or accepting connections has
  // failed for good (returns the reason; the server no longer serves).
  // Temporary accept failures (out of descriptors or memory, an aborted
  // connection) are logged and retried after a pause of 5 ms doubling up
  // to 1 s, and do not end Wait.
  virtual Status Wait() = 0;

  // Stops accepting, closes every connection, and waits for the I/O
  // threads. Responses arriving later are dropped.
  virtual void Stop() = 0;
};

}  // namespace quorvel::http
