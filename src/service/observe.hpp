// What the endpoint notes of each request for operators: the request
// metrics (metrics/metrics.hpp) and, with `access_log` on, one log line per
// request, written after its reply has been handed on:
//
//   access op=Execute outcome=false status=200 proto=HTTP/1.1 time_ms=0.412 in=318 out=402 session=AbC4 from=127.0.0.1:40312
//
// The line never holds the SQL text, a password or a whole session id (four
// characters of it at most, enough to follow one client through the log).
//
// A trace that nobody reads (metrics off, access log off) reads no clock
// and copies nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "metrics/metrics.hpp"
#include "soap/messages.hpp"

namespace quorvel::service {

// The operation a decoded body runs: its first member present, or kNone.
metrics::Operation OperationOf(const soap::SOAPBodyRequest& body);

// How a reply body ends: a fault, a response record's result, or empty.
metrics::Outcome OutcomeOf(const soap::SOAPBodyResponse& body);

class RequestTrace {
 public:
  RequestTrace() = default;  // observes nothing
  // Starts the clock when metrics or the access log are on (Globals).
  explicit RequestTrace(const http::Request& request);

  void SetOperation(const soap::SOAPBodyRequest& body) {
    if (active_) op_ = OperationOf(body);
  }
  void SetSession(std::string_view id);

  // How the request ends, noted just before its reply is handed on (so
  // that a client which has its reply finds it counted): an envelope of
  // `bytesOut` bytes, a refusal before any envelope (401, 404), the WSDL.
  void Answered(const soap::SOAPBodyResponse& body, size_t bytesOut);
  void Refused(int status, size_t bytesOut);
  void ServedWsdl(size_t bytesOut);
  // Writes the access log line of the ending noted; call it once the reply
  // has been handed on.
  void LogAccess();

 private:
  void Ended(std::string_view op, std::string_view outcome, int status, size_t bytesOut);

  bool active_ = false;
  bool accessLog_ = false;
  std::chrono::steady_clock::time_point start_;
  metrics::Operation op_ = metrics::Operation::kNone;
  int version_ = 11;
  size_t bytesIn_ = 0;
  char session_[5] = {};  // a prefix of the id, NUL-terminated
  std::string remote_;
  std::string line_;  // the access log line, until LogAccess writes it
};

}  // namespace quorvel::service
