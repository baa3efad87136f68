// A small HTTP client for tests, over libcurl: HTTP/1.0, HTTP/1.1 and
// HTTP/2 over TLS (ALPN), keep-alive across calls on one HttpClient,
// chunked uploads, concurrent HTTP/2 streams on one connection, and a raw
// TCP exchange for what libcurl will not send (pipelined requests,
// malformed requests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct HttpRequest {
  std::string method = "POST";  // sent as it stands; "HEAD" sends no body and reads none
  std::string url;
  std::string body;                  // sent unless the method is GET or HEAD
  std::vector<std::string> headers;  // "Name: value" lines; "Name:" removes one of curl's own
  bool chunked = false;  // send the body without a length (chunked framing over HTTP/1.1)
};

struct HttpReply {
  long status = 0;       // 0: no reply (see error)
  std::string error;     // curl's text when the transfer failed
  long httpVersion = 0;  // 10, 11 or 20
  // The final response's header lines in arrival order (the status line and
  // interim 1xx responses left out); names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<long> interimStatuses;  // 1xx responses seen before the final one
  std::string body;

  // The first value of the header `name` (case-insensitive), or null.
  const std::string* Header(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct HttpClientOptions {
  enum class Version { kHttp10, kHttp11, kHttp2Tls };
  Version version = Version::kHttp11;
  std::string caFile;  // the CA (or self-signed certificate) that https URLs must chain to
  bool alpn = true;    // offer protocols by ALPN over TLS
  std::string localAddress;  // the address to connect from ("127.0.0.2"); empty: the system's choice
};

// One curl handle: successive requests reuse its connection when the server
// keeps it open. Not thread-safe; use one per thread.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply Send(const HttpRequest& request);
  HttpReply Post(const std::string& url, const std::string& body, std::vector<std::string> headers = {});
  HttpReply Get(const std::string& url);

  // Connections opened so far by this client.
  long Connects() const { return connects_; }

 private:
  HttpClientOptions options_;
  void* curl_;
  long connects_ = 0;
};

struct ConcurrentReplies {
  std::vector<HttpReply> replies;    // in the order of the requests
  std::vector<size_t> finishOrder;   // indexes of the requests in the order their replies completed
  long connects = 0;                 // connections opened for all of them
};

// Sends every request at once (libcurl multi, multiplexing allowed and
// waited for), so that over HTTP/2 they share one connection as concurrent
// streams. `onFinish`, when given, is called on the calling thread with a
// request's index as soon as its reply is seen complete.
ConcurrentReplies SendConcurrently(const std::vector<HttpRequest>& requests, HttpClientOptions options,
                                   const std::function<void(size_t)>& onFinish = {});

// Connects to 127.0.0.1:`port`, writes `bytes` in one go, and reads until
// `done(received)` holds, the server closes the connection, or `timeout`
// passes. Returns what was received.
std::string RawExchange(uint16_t port, std::string_view bytes,
                        const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// RawExchange in steps over one connection: writes each step, then reads
// until `done(received, step)` holds (everything received so far), and only
// then writes the next. Stops early when the server closes the connection
// or a step times out.
std::string RawConversation(uint16_t port, const std::vector<std::string>& steps,
                            const std::function<bool(const std::string&, size_t)>& done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quorvel::testing
