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
// HTTP/1 connections are kept alive and their pipelined requests answered
// in order; the streams of an HTTP/2 connection are handled concurrently.
// Every wait on a client is bounded by a time-out of ServerOptions (each 0
// = off): the request head, a request body that stops arriving, an idle
// kept-alive connection, the TLS handshake, and a reply the client does not
// read. At most maxConnections are open at once: beyond it, the connection
// that has waited longest on its client (idle, or sending or reading
// nothing) is closed to make room, and when none is waiting on its client,
// accepting pauses until one closes (the kernel's backlog holds the rest).
//
// Request bodies are read whole before the Handler is called, up to
// maxRequestBytes; memory grows as the bytes arrive, whatever length a
// request declares. A larger one is not read into memory: the Handler gets
// the request with bodyTooLarge set and an empty body. Over HTTP/1 that
// happens as soon as the limit is known to be passed, the rest is not read,
// and the connection closes after the reply; over HTTP/2 the rest of that
// stream's upload is received and dropped, the request is handed on when
// the upload ends, and the connection goes on.
//
// A reply to HEAD carries the headers (Content-Length included) that the
// Handler's reply would have, and no body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// Looks at a request whose head is complete and whose body has not been
// read (Request::body is empty) and may answer it at once: the Handler then
// never sees it, and the body is not kept. Over HTTP/1 a body of up to 64
// KiB (with a length, and not awaiting "100 Continue", which is then not
// sent) is read and dropped, and the connection goes on; otherwise the
// connection closes after the answer. Over HTTP/2 the stream's upload is
// dropped as it arrives and answered when it ends. Called on an I/O thread
// only for requests that announce a body and whose path is clean; must not
// block. An exception escaping it is answered 500.
using EarlyCheck = std::function<std::optional<Response>(const Request&)>;

struct ServerOptions {
  // "host:port": an IPv6 host in brackets ("[::1]:8080"), a host name is
  // resolved (an IPv4 address preferred), an empty host means every
  // interface. Port 0 picks a free port (see Server::Port).
  std::string address;
  std::string certFile;  // PEM certificate chain; empty: plain HTTP
  std::string keyFile;   // PEM private key matching the certificate
  int64_t maxRequestBytes = 64 * 1024 * 1024;  // 0: no limit
  int ioThreads = 0;  // 0: one per core, at least 2

  // Time-outs; 0 turns one off.
  // From the first byte of a request (from accept, or the end of the TLS
  // handshake, for a connection's first request) to the end of its head.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // A request body (or an HTTP/2 stream's upload) with no byte for this long.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
  // A kept-alive connection with no request, or an HTTP/2 connection with no
  // open stream. Its end is ordinary and not logged.
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(120)};
  // From accept to the end of the TLS handshake.
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  // A reply (an HTTP/2 stream's answer) the client takes no byte of for
  // this long.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};

  // Connections open at once; 0: no limit; below 0: derived from the
  // process's descriptor limit at start (see DefaultMaxConnections).
  int64_t maxConnections = -1;
  // HTTP/2: streams one connection may have open at once, and the request
  // body bytes its unfinished uploads may hold together (0: no limit); an
  // upload that would pass it is refused with RST_STREAM(REFUSED_STREAM),
  // which clients retry.
  uint32_t http2MaxStreams = 100;
  int64_t http2BodyBudget = 64 * 1024 * 1024;

  EarlyCheck earlyCheck;  // empty: every request goes to the Handler
};

// Half the soft limit on open descriptors (RLIMIT_NOFILE), at least 16: each
// connection takes one, and the other half stays for what serving its
// requests opens (database connections, files, the log) and for the accept
// that finds the server full.
int64_t DefaultMaxConnections();

// Counters of a running server; cheap to read, and cheap for the server to
// keep (relaxed atomics per I/O thread).
struct ServerStats {
  int64_t http1Connections = 0;  // open now (plain and over TLS)
  int64_t http2Connections = 0;  // open now
  int64_t tlsHandshakes = 0;     // in progress now
  uint64_t bytesIn = 0;          // read from clients, TLS records included
  uint64_t bytesOut = 0;         // written to clients
  // Connections closed by a time-out (head, body, write, TLS handshake),
  // idle kept-alive ones not counted (see idleClosed).
  uint64_t timeoutsClosed = 0;
  // Times accepting paused because maxConnections were open and none was
  // waiting on its client.
  uint64_t connectionsRefused = 0;
  uint64_t idleClosed = 0;         // kept-alive connections closed by keepAliveTimeout
  uint64_t connectionsShed = 0;    // closed to make room at maxConnections
  uint64_t http2StreamsRefused = 0;  // over http2BodyBudget
  uint64_t ioFailures = 0;         // connections closed by an exception in an I/O handler
};

// Thread safety: Port, Wait, Stats, Shutdown and Stop may be called from
// any thread (but not from the server's own I/O threads).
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

  // Stops gracefully: stops accepting at once; closes at once the
  // connections that are idle, in their TLS handshake, or have not sent a
  // whole request head; lets the requests whose head has arrived finish and
  // their answers be written, each connection closing after its answer
  // (HTTP/2: GOAWAY, then the streams already opened finish); after
  // `grace` closes whatever is still open, as Stop does. Returns when the
  // I/O threads have stopped.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;

  virtual ServerStats Stats() const = 0;
};

}  // namespace quorvel::http
