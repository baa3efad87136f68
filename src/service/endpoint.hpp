// The SOAP endpoint: the one HTTP handler behind every path. It refuses GET,
// optionally logs the request, checks Basic credentials, refuses SOAP 1.2,
// decodes the envelope, picks the operation (the first body member present,
// in member order), creates the session of a Login or takes the session id
// from the session_id cookie, runs the operation's handler and writes the
// response envelope, or a fault in its place. Every request that gets past
// the credential check is answered 200 with exactly one envelope.
//
// Handlers are tasks: they run on the request's I/O thread and wait for the
// session lock and the database without holding a thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/status.hpp"
#include "http/server.hpp"
#include "runtime/io.hpp"
#include "runtime/task.hpp"
#include "soap/messages.hpp"

namespace quorvel::service {

template <typename Req, typename Resp>
using OperationHandler = std::function<runtime::Task<StatusOr<Resp>>(const Req&, const std::string& sessionId)>;

namespace detail {
template <typename Req, typename Resp>
runtime::Task<StatusOr<Resp>> RunOnWorkerPool(std::function<StatusOr<Resp>(const Req&, const std::string&)> fn,
                                              Req req, std::string id) {
  StatusOr<Resp> answer = co_await runtime::Blocking([&] { return fn(req, id); });
  co_return answer;
}
}  // namespace detail

// A row served by a plain function that may block (a handler written
// without tasks, a test's stand-in): it runs on the worker pool, and the
// request waits for it without holding an I/O thread.
template <typename Req, typename Resp>
OperationHandler<Req, Resp> OnWorkerPool(std::function<StatusOr<Resp>(const Req&, const std::string&)> fn) {
  return [fn = std::move(fn)](const Req& req, const std::string& id) {
    return detail::RunOnWorkerPool<Req, Resp>(fn, req, id);
  };
}

// One row per operation: the handler that serves it. A row left empty is
// answered with the WSDLUndefinedError fault.
struct DispatchTable {
  OperationHandler<soap::Login, soap::LoginResponse> Login;
  OperationHandler<soap::Logout, soap::LogoutResponse> Logout;
  OperationHandler<soap::Execute, soap::ExecuteResponse> Execute;
  OperationHandler<soap::Query, soap::QueryResponse> Query;
  OperationHandler<soap::EndQuery, soap::EndQueryResponse> EndQuery;
  OperationHandler<soap::Fetch, soap::FetchResponse> Fetch;
  OperationHandler<soap::QueryRows, soap::QueryRowsResponse> QueryRows;
  OperationHandler<soap::BeginTrans, soap::BeginTransResponse> BeginTrans;
  OperationHandler<soap::CommitTrans, soap::CommitTransResponse> CommitTrans;
  OperationHandler<soap::RollbackTrans, soap::RollbackTransResponse> RollbackTrans;
  OperationHandler<soap::GetLastErrorText, soap::GetLastErrorTextResponse> GetLastErrorText;
};

// The eleven handlers of handlers.hpp.
DispatchTable DefaultDispatchTable();

inline constexpr const char* kWSDLUndefinedError =
    "Server was unable to process request. --> Object reference not set to an instance of an object.";

// Step 3 (credentials) for the HTTP layer to run on a request's head before
// its body is read (http::ServerOptions::earlyCheck), so that a request
// refused 401 is never buffered. GET and requests that pass go on to the
// handler, which checks again. So does a request from an address whose
// attempts must wait for their turn (service/login_throttle.hpp): the
// handler waits on a timer, then checks; its body is read meanwhile. With
// Verbose set, a refusal writes the two "req" lines first, as call would,
// the body described as not read.
std::optional<http::Response> EarlyCredentialCheck(const http::Request& request);

// The HTTP handler serving `table`. Reads Globals (Verbose, BasicAuthID,
// BasicAuthPw, AuthTableName) on every request; they are fixed once serving
// starts. Configures the process's login throttle from Globals (forgetting
// what it held) and exports its figures to the metrics.
//
// Credentials are throttled per client address (service/login_throttle.hpp):
// an attempt from an address that failed too often, a Login checked against
// the password table or a request with Basic credentials, first waits for
// its turn on a timer of its connection's I/O context (no thread, no
// database connection held), and only then are its credentials looked at.
http::Handler Endpoint(DispatchTable table = DefaultDispatchTable());

}  // namespace quorvel::service
