// The per-request notes behind the request metrics and the access log.
#include "service/observe.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "config/globals.hpp"
#include "log/log.hpp"

namespace quorvel::service {
namespace {

using metrics::Operation;
using metrics::Outcome;

// The caller must have checked that the response is present, since it is dereferenced here
// unchecked. Only a result record that is there and holds false gives kFalse; an absent record
// counts as kTrue.
template <typename Response, typename Member>
Outcome ResultOf(const std::optional<Response>& response, Member member) {
  const auto& result = (*response).*member;
  return !result || result->result ? Outcome::kTrue : Outcome::kFalse;
}

// Any value but 10 and 20 prints as HTTP/1.1, including 11, which version_ starts with.
std::string_view Protocol(int version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2";
    default: return "HTTP/1.1";
  }
}

}  // namespace

// The order of the tests decides when several members are present: a body with both Login and
// Query counts as kLogin.
Operation OperationOf(const soap::SOAPBodyRequest& b) {
  if (b.Login) return Operation::kLogin;
  if (b.Logout) return Operation::kLogout;
  if (b.Execute) return Operation::kExecute;
  if (b.Query) return Operation::kQuery;
  if (b.EndQuery) return Operation::kEndQuery;
  if (b.Fetch) return Operation::kFetch;
  if (b.QueryRows) return Operation::kQueryRows;
  if (b.BeginTrans) return Operation::kBeginTrans;
  if (b.CommitTrans) return Operation::kCommitTrans;
  if (b.RollbackTrans) return Operation::kRollbackTrans;
  if (b.GetLastErrorText) return Operation::kGetLastErrorText;
  return Operation::kNone;
}

Outcome OutcomeOf(const soap::SOAPBodyResponse& b) {
  // Tested first, so a body that carries a fault beside a response record still counts as a fault.
  if (b.Fault) return Outcome::kFault;
  if (b.Login) return ResultOf(b.Login, &soap::LoginResponse::LoginResult);
  if (b.Logout) return ResultOf(b.Logout, &soap::LogoutResponse::LogoutResult);
  if (b.Execute) return ResultOf(b.Execute, &soap::ExecuteResponse::ExecuteResult);
  if (b.Query) return ResultOf(b.Query, &soap::QueryResponse::QueryResult);
  if (b.EndQuery) return ResultOf(b.EndQuery, &soap::EndQueryResponse::EndQueryResult);
  if (b.Fetch) return ResultOf(b.Fetch, &soap::FetchResponse::FetchResult);
  if (b.QueryRows) return ResultOf(b.QueryRows, &soap::QueryRowsResponse::QueryRowsResult);
  if (b.BeginTrans) return ResultOf(b.BeginTrans, &soap::BeginTransResponse::BeginTransResult);
  if (b.CommitTrans) return ResultOf(b.CommitTrans, &soap::CommitTransResponse::CommitTransResult);
  if (b.RollbackTrans) return ResultOf(b.RollbackTrans, &soap::RollbackTransResponse::RollbackTransResult);
  // No result is looked at here: the record being present is enough for kTrue.
  if (b.GetLastErrorText) return Outcome::kTrue;
  return Outcome::kEmpty;
}

// Both settings are read once, here, so changing them later does not alter how a request already
// under way is noted.
RequestTrace::RequestTrace(const http::Request& request)
    : active_(metrics::Enabled() || config::Globals.AccessLog), accessLog_(config::Globals.AccessLog) {
  if (!active_) return;
  start_ = std::chrono::steady_clock::now();
  version_ = request.version;
  bytesIn_ = request.body.size();
  // Only the log line uses the peer address, so metrics alone do not pay for copying the string.
  if (accessLog_) remote_ = request.remote;
}

void RequestTrace::SetSession(std::string_view id) {
  if (!accessLog_) return;
  // Ids are letters and digits; a cookie may hold anything printable, which
  // must not shape the log line.
  size_t n = std::min(id.size(), sizeof session_ - 1);
  // With five bytes in session_, n is at most 4: "AbC4xyz" is kept as "AbC4", and "a;b" becomes
  // "a?b".
  for (size_t i = 0; i < n; ++i) {
    session_[i] = std::isalnum(static_cast<unsigned char>(id[i])) ? id[i] : '?';
  }
  // Ended reads up to this NUL, so a shorter id hides what a longer one left behind. An empty id
  // puts it first, which Ended prints as "-".
  session_[n] = '\0';
}

// Relies on SetOperation having run before; otherwise the request is recorded under kNone.
void RequestTrace::Answered(const soap::SOAPBodyResponse& body, size_t bytesOut) {
  if (!active_) return;
  Outcome outcome = OutcomeOf(body);
  metrics::RecordRequest(op_, outcome, std::chrono::steady_clock::now() - start_);
  Ended(metrics::OperationName(op_), metrics::OutcomeName(outcome), 200, bytesOut);
}

void RequestTrace::Refused(int status, size_t bytesOut) {
  if (!active_) return;
  metrics::RecordRefusal(status);
  Ended("-", "refused", status, bytesOut);
}

void RequestTrace::ServedWsdl(size_t bytesOut) {
  if (!active_) return;
  metrics::RecordWsdl();
  Ended("wsdl", "-", 200, bytesOut);
}

void RequestTrace::LogAccess() {
  // Empty when the access log is off or no ending was noted. Clearing the line below makes a
  // repeated call print nothing.
  if (line_.empty()) return;
  log::Print(line_);
  line_.clear();
}

// Builds the text only; LogAccess prints it. A second ending would replace the first, because the
// line is assigned before it is appended to.
void RequestTrace::Ended(std::string_view op, std::string_view outcome, int status, size_t bytesOut) {
  if (!accessLog_) return;
  // Fractional milliseconds keep short requests visible: 412,000 ns prints as 0.412.
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  char timeText[32];
  std::snprintf(timeText, sizeof timeText, "%.3f", ms);
  std::string& line = line_;
  line = "access op=";
  line += op;
  line += " outcome=";
  line += outcome;
  line += " status=" + std::to_string(status);
  line += " proto=";
  line += Protocol(version_);
  line += " time_ms=";
  line += timeText;
  line += " in=" + std::to_string(bytesIn_);
  line += " out=" + std::to_string(bytesOut);
  line += " session=";
  line += session_[0] ? std::string_view(session_) : std::string_view("-");
  line += " from=";
  line += remote_.empty() ? std::string_view("-") : std::string_view(remote_);
}

}  // namespace quorvel::service
