// The process's metrics for operators, in the Prometheus text format.
//
// Requests are counted as they finish (by operation and outcome) and timed
// (a histogram per operation); everything that is a level rather than an
// event (sessions, cursors, transactions, database and HTTP connections,
// bytes) is read from its owner only when the metrics are scraped, so that
// it costs the request path nothing.
//
// Recording is off until Enable() is called (the admin listener turns it
// on): a server that nobody scrapes does no bookkeeping at all.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace quorvel::metrics {

// The operation a request ran, by its wire element; kNone when the request
// named none that could be read (an undecodable body, no operation element).
enum class Operation : uint8_t {
  kLogin,
  kLogout,
  kExecute,
  kQuery,
  kEndQuery,
  kFetch,
  kQueryRows,
  kBeginTrans,
  kCommitTrans,
  kRollbackTrans,
  kGetLastErrorText,
  kNone,
};
inline constexpr size_t kOperationCount = 12;
std::string_view OperationName(Operation op);  // "Login" ... "getLastErrorText", "none"

// How a request that was answered with an envelope ended: the `result` of
// the response record, a SOAP fault, or the empty envelope (SOAP 1.2, a body
// that can't be decoded, no operation, no session cookie).
enum class Outcome : uint8_t { kTrue, kFalse, kFault, kEmpty };
inline constexpr size_t kOutcomeCount = 4;
std::string_view OutcomeName(Outcome outcome);  // "true", "false", "fault", "empty"

void Enable();
bool Enabled();

// One request answered with an envelope, and how long it took from arrival
// at the endpoint to the reply being handed to the HTTP layer.
void RecordRequest(Operation op, Outcome outcome, std::chrono::nanoseconds duration);

// A request refused before any envelope: 401 (credentials), 404 (GET).
void RecordRefusal(int status);

// The WSDL was served.
void RecordWsdl();

// The SOAP listener's figures, read at scrape time (from a thread that is
// not one of its own); none set: not exported.
void SetHttpSource(std::function<http::ServerStats()> source);

// What the login throttle (service/login_throttle.hpp) has seen.
struct LoginThrottleStats {
  uint64_t loginTableFailures = 0;  // Logins the password table refused
  uint64_t basicFailures = 0;       // requests whose Basic credentials were refused
  uint64_t delayed = 0;             // attempts made to wait for their turn
  uint64_t refused = 0;             // attempts refused unchecked: too many waiting from their address
  int64_t addressesDelayed = 0;     // addresses whose attempts are delayed now
  int64_t addressesTracked = 0;     // addresses the throttle holds a record of
};

// The login throttle's figures, read at scrape time; none set: not exported.
void SetLoginThrottleSource(std::function<LoginThrottleStats()> source);

// Every metric in the text exposition format 0.0.4.
std::string Scrape();

// The media type of Scrape's text.
inline constexpr std::string_view kTextMediaType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace quorvel::metrics
