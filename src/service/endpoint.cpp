#include "service/endpoint.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/globals.hpp"
#include "http/basic_auth.hpp"
#include "http/cookies.hpp"
#include "http/header_names.hpp"
#include "runtime/io.hpp"
#include "runtime/worker_pool.hpp"
#include "runtime/task.hpp"
#include "log/log.hpp"
#include "service/handlers.hpp"
#include "service/login_throttle.hpp"
#include "service/observe.hpp"
#include "service/wsdl.hpp"
#include "session/session.hpp"

namespace quorvel::service {
namespace {

using config::Globals;

constexpr std::string_view kReplyMediaType = "text/xml; charset=utf-8";
constexpr std::string_view kSoap12MediaType = "application/soap+xml";
constexpr std::string_view kCookieName = "session_id";
constexpr std::string_view kCookieAttributes = "; Path=/; Max-Age=864000; HttpOnly";
constexpr std::string_view kAuthorizationMask = "[hidden]";

// "req header = map[Accept:[*/*] Content-Type:[text/xml]]": canonical names
// in ascending byte order, Host left out, values in arrival order, the
// credentials never shown.
std::string DescribeHeaders(const http::Request& request) {
  std::map<std::string, std::vector<std::string_view>> byName;
  for (const http::Header& h : request.headers) {
    std::string name = http::CanonicalHeaderKey(h.name);
    if (name == "Host") continue;
    std::string_view value = name == "Authorization" ? kAuthorizationMask : std::string_view(h.value);
    byName[std::move(name)].push_back(value);
  }
  std::string line = "req header = map[";
  bool firstEntry = true;
  for (const auto& [name, values] : byName) {
    if (!firstEntry) line += ' ';
    firstEntry = false;
    line += name;
    line += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) line += ' ';
      line += values[i];
    }
    line += ']';
  }
  line += ']';
  return line;
}

std::string DescribeBody(const http::Request& request) {
  std::string line = "req body = ";
  if (request.bodyTooLarge) {
    line += "body over the size limit, not read";
  } else {
    line += std::to_string(request.body.size());
    line += request.chunked ? " bytes, chunked" : " bytes";
  }
  return line;
}

bool CredentialsPass(const http::Request& request) {
  std::optional<http::BasicCredentials> given = http::ParseBasicAuth(request);
  if (!given) return false;
  // Both compared in full, so the time taken tells nothing of which failed.
  bool user = http::ConstantTimeEquals(given->user, Globals.BasicAuthID);
  bool password = http::ConstantTimeEquals(given->password, Globals.BasicAuthPw);
  return user && password;
}

http::Response Unauthorized() {
  http::Response r;
  r.status = 401;
  r.AddHeader("WWW-Authenticate", "Basic realm=\"SECRET AREA\"");
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  r.AddHeader("X-Content-Type-Options", "nosniff");
  r.body = "Unauthorized\n";
  return r;
}

// The answer to an attempt refused unchecked: too many from its address are
// waiting for their turn already.
http::Response TooManyAttempts() {
  http::Response r;
  r.status = 429;
  r.AddHeader("Retry-After", std::to_string(Globals.LoginThrottleMaxDelay));
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  r.AddHeader("X-Content-Type-Options", "nosniff");
  r.body = "Too Many Requests\n";
  return r;
}

std::string TooManyLogins() {
  return "too many login attempts from this address are waiting for their turn; try again in " +
         std::to_string(Globals.LoginThrottleMaxDelay) + " s";
}

LoginThrottleSettings ThrottleSettings(const config::Settings& settings) {
  LoginThrottleSettings throttle;
  throttle.failures = settings.LoginThrottleFailures;
  throttle.window = std::chrono::seconds(settings.LoginThrottleWindow);
  throttle.maxDelay = std::chrono::seconds(settings.LoginThrottleMaxDelay);
  return throttle;
}

// Runs `fn` on `executor` once `wait` has passed: a timer on the connection's
// I/O context, which holds no thread meanwhile. Without an executor (a caller
// that runs no event loop) a pool thread sleeps instead.
void AfterWait(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration wait,
               std::function<void()> fn) {
  auto guarded = [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      // The request's Responder, dropped uncalled, answers 500.
      log::Print(std::string("internal error while serving the request: ") + e.what());
    } catch (...) {
      log::Print("internal error while serving the request: unknown exception");
    }
  };
  if (!executor) {
    runtime::WorkerPool::Shared().Post([wait, guarded] {
      std::this_thread::sleep_for(wait);
      guarded();
    });
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, wait);
  timer->async_wait([timer, guarded](const boost::system::error_code&) { guarded(); });
}

// Sends a reply that carries no envelope (404, 401) and notes it.
void Refuse(const http::Responder& respond, http::Response r, RequestTrace& trace) {
  trace.Refused(r.status, r.body.size());
  respond(std::move(r));
  trace.LogAccess();
}

// The reply of one armed request: the envelope, written exactly once.
struct Reply {
  http::Responder respond;
  http::Response response;
  soap::SOAPEnvelopeResponse envelope = soap::NewResponseEnvelope();
  RequestTrace trace;

  void SetFault(const std::string& text) {
    soap::Fault fault;
    fault.Space = std::string(soap::SoapEnvelopeNamespace);
    fault.Code = "soap:Server";
    fault.String = text;
    fault.Detail = text;
    envelope.Body = soap::SOAPBodyResponse{};
    envelope.Body.Fault = std::move(fault);
  }

  void Write() {
    response.body = soap::EncodeResponseEnvelope(envelope);
    trace.Answered(envelope.Body, response.body.size());
    respond(std::move(response));
    trace.LogAccess();
  }
};

std::string DescribeException(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("internal error while serving the request: ") + e.what();
  } catch (...) {
    return "internal error while serving the request: unknown exception";
  }
}

// A Login. With a password table to fail against, an attempt from an address
// that failed too often first waits for its turn; then the session is made
// and the row's handler runs, and a refusal by the table counts against the
// address.
runtime::Task<StatusOr<soap::LoginResponse>> LoginInTurn(OperationHandler<soap::Login, soap::LoginResponse> row,
                                                        soap::Login record, std::shared_ptr<Reply> reply,
                                                        std::string remote) {
  LoginThrottle::Attempt attempt;
  if (!Globals.AuthTableName.empty()) {
    LoginThrottle& throttle = ProcessLoginThrottle();
    attempt = throttle.Admit(remote, CredentialKind::kLoginTable);
    while (attempt.Deferred()) {
      co_await runtime::Sleep(attempt.Wait());
      attempt.Drop();
      attempt = throttle.Admit(remote, CredentialKind::kLoginTable);
    }
    if (attempt.Refused()) co_return Status::Error(TooManyLogins());
    co_await runtime::Sleep(attempt.Wait());
  }
  auto [id, session] = session::GetNewSessionID();
  // The handler notes the client from the request's scope only when it
  // starts within the dispatch; after a wait for a turn that scope is gone.
  session->activity.SetClient(remote);
  reply->trace.SetSession(id);
  reply->response.AddHeader("Set-Cookie", std::string(kCookieName) + "=" + id + std::string(kCookieAttributes));
  if (!row) co_return Status::Error(kWSDLUndefinedError);
  StatusOr<soap::LoginResponse> answer = co_await row(record, id);
  if (!answer.ok() && answer.status().code() == Status::Code::kUnauthenticated) {
    attempt.Failed();
  } else {
    attempt.Passed();
  }
  co_return answer;
}

// Runs the handler of one row and writes the reply: the record in its
// member, or a fault when the handler answered an error, threw, or is
// missing. A task at the request's home; the answer is delivered from there
// at once (the home is the connection's own I/O thread).
template <typename Req, typename Resp>
runtime::Task<void> RunRow(OperationHandler<Req, Resp> handler, Req record, std::string id,
                           std::shared_ptr<Reply> reply, std::optional<Resp> soap::SOAPBodyResponse::*member,
                           boost::asio::any_io_executor executor) {
  try {
    if (!handler) {
      reply->SetFault(kWSDLUndefinedError);
    } else {
      StatusOr<Resp> answer = co_await handler(record, id);
      if (!answer.ok()) {
        reply->SetFault(answer.status().message());
      } else {
        reply->envelope.Body.*member = std::move(answer).value();
      }
    }
  } catch (...) {
    reply->SetFault(DescribeException(std::current_exception()));
  }
  if (executor) {
    http::DeliverInlineScope scope(executor);
    reply->Write();
  } else {
    reply->Write();
  }
}

// Dispatches a decoded request to its row's handler.
template <typename Req, typename Resp>
void Dispatch(const OperationHandler<Req, Resp>& handler, Req record, std::string id, std::shared_ptr<Reply> reply,
              std::optional<Resp> soap::SOAPBodyResponse::*member, const http::Request& request) {
  if (request.executor) {
    auto& io = static_cast<boost::asio::io_context&>(
        boost::asio::query(request.executor, boost::asio::execution::context));
    runtime::Home home{&io, request.ioOwner};
    auto task = RunRow(handler, std::move(record), std::move(id), std::move(reply), member, request.executor);
    if (io.get_executor().running_in_this_thread()) {
      RequestClientScope client(request.remote);
      runtime::Start(home, std::move(task));
    } else {
      // Decoded on a pool thread (a large body): the operation runs at its
      // home, the connection's I/O thread, like every other.
      auto shared = std::make_shared<runtime::Task<void>>(std::move(task));
      boost::asio::post(io, [home, shared, remote = request.remote] {
        RequestClientScope client(remote);
        runtime::Start(home, std::move(*shared));
      });
    }
    return;
  }
  // A caller that runs no event loop (an embedding without one): a pool
  // thread runs the task to its end.
  auto task = std::make_shared<runtime::Task<void>>(
      RunRow(handler, std::move(record), std::move(id), std::move(reply), member, {}));
  runtime::WorkerPool::Shared().Post([task, remote = request.remote] {
    RequestClientScope client(remote);
    runtime::RunSync(std::move(*task));
  });
}

// Bodies larger than this are decoded on the worker pool rather than on the
// I/O thread that received them: reading a body takes time in proportion to
// its size (about a millisecond for this much), and every other connection
// of that thread would wait meanwhile.
constexpr size_t kMaxInlineDecodeBytes = 64 * 1024;

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  explicit EndpointImpl(DispatchTable table) : table_(std::move(table)) {}

  void Call(http::Request&& request, http::Responder respond) {
    RequestTrace trace(request);
    // 1. GET (exactly) is not served, but for the WSDL when that is on.
    if (request.method == "GET") {
      if (Globals.Wsdl && AsksForWsdl(request.target)) {
        return WithCredentials(std::move(request), std::move(respond), std::move(trace), &EndpointImpl::ServeWsdl);
      }
      http::Response r;
      r.status = 404;
      return Refuse(respond, std::move(r), trace);
    }
    // 2. Verbose log of the request.
    if (Globals.Verbose) {
      log::Print(DescribeHeaders(request));
      log::Print(DescribeBody(request));
    }
    // 3. Credentials, then the rest.
    WithCredentials(std::move(request), std::move(respond), std::move(trace), &EndpointImpl::Admitted);
  }

 private:
  using Next = void (EndpointImpl::*)(http::Request&&, http::Responder, RequestTrace&&);

  // 3. The Basic credentials, when they are configured, then `next`. From an
  // address that failed too often the check first waits for its turn, so
  // that a right password is answered no sooner than a wrong one.
  void WithCredentials(http::Request&& request, http::Responder respond, RequestTrace&& trace, Next next) {
    if (Globals.BasicAuthID.empty()) return (this->*next)(std::move(request), std::move(respond), std::move(trace));
    LoginThrottle::Attempt attempt = ProcessLoginThrottle().Admit(request.remote, CredentialKind::kBasic);
    if (attempt.Refused()) return Refuse(respond, TooManyAttempts(), trace);
    if (attempt.Wait() <= std::chrono::steady_clock::duration::zero()) {
      return CheckCredentials(std::move(request), std::move(respond), std::move(trace), attempt, next);
    }
    // The turn (or, deferred, the time to ask again) is waited for on a timer:
    // no thread is held.
    struct Held {
      http::Request request;
      http::Responder respond;
      RequestTrace trace;
      LoginThrottle::Attempt attempt;
    };
    const boost::asio::any_io_executor executor = request.executor;
    const auto wait = attempt.Wait();
    auto held =
        std::make_shared<Held>(Held{std::move(request), std::move(respond), std::move(trace), std::move(attempt)});
    AfterWait(executor, wait, [self = shared_from_this(), held, next] {
      if (held->attempt.Deferred()) {
        held->attempt.Drop();
        return self->WithCredentials(std::move(held->request), std::move(held->respond), std::move(held->trace), next);
      }
      self->CheckCredentials(std::move(held->request), std::move(held->respond), std::move(held->trace),
                             held->attempt, next);
    });
  }

  void CheckCredentials(http::Request&& request, http::Responder respond, RequestTrace&& trace,
                        LoginThrottle::Attempt& attempt, Next next) {
    if (!CredentialsPass(request)) {
      attempt.Failed();
      return Refuse(respond, Unauthorized(), trace);
    }
    attempt.Passed();
    (this->*next)(std::move(request), std::move(respond), std::move(trace));
  }

  // 4, 5. From here on the reply is an envelope, written exactly once.
  void Admitted(http::Request&& request, http::Responder respond, RequestTrace&& trace) {
    auto reply = std::make_shared<Reply>();
    reply->trace = std::move(trace);
    reply->respond = std::move(respond);
    reply->response.AddHeader("Content-Type", std::string(kReplyMediaType));
    if (request.body.size() > kMaxInlineDecodeBytes) {
      runtime::WorkerPool::Shared().Post([self = shared_from_this(), request = std::move(request), reply]() mutable {
        self->ServeOrFault(request, reply);
      });
      return;
    }
    ServeOrFault(request, reply);
  }

  void ServeOrFault(http::Request& request, const std::shared_ptr<Reply>& reply) {
    try {
      Serve(request, reply);
    } catch (...) {
      reply->SetFault(DescribeException(std::current_exception()));
      reply->Write();
    }
  }

 private:
  // Steps 6 to 12. Writes the reply itself, now or when the handler's task
  // is done.
  void Serve(http::Request& request, const std::shared_ptr<Reply>& reply) {
    // 6. SOAP 1.2 is not spoken.
    if (const std::string* type = request.FirstHeader("Content-Type");
        type && type->find(kSoap12MediaType) != std::string::npos) {
      log::Print("Could not find an appropriate Transport Binding to invoke.");
      reply->Write();
      return;
    }
    // 7. Decode.
    if (request.bodyTooLarge) {
      log::Print("request body larger than max_request_bytes (" + std::to_string(Globals.MaxRequestBytes) +
                 " bytes), not read");
      reply->Write();
      return;
    }
    soap::SOAPEnvelopeRequest envelope;
    if (Status decoded = soap::DecodeRequestEnvelope(request.body, envelope); !decoded.ok()) {
      log::Print(decoded.message());
      reply->Write();
      return;
    }
    soap::SOAPBodyRequest& body = envelope.Body;
    using B = soap::SOAPBodyResponse;
    reply->trace.SetOperation(body);

    // 8, 9. The operation, and the session it works on.
    if (body.Login) {
      OperationHandler<soap::Login, soap::LoginResponse> login =
          [row = table_.Login, reply, remote = request.remote](const soap::Login& record, const std::string&) {
            return LoginInTurn(row, record, reply, remote);
          };
      Dispatch(login, std::move(*body.Login), std::string(), reply, &B::Login, request);
      return;
    }
    const bool any = body.Logout || body.Execute || body.Query || body.EndQuery || body.Fetch ||
                     body.QueryRows || body.BeginTrans || body.CommitTrans || body.RollbackTrans ||
                     body.GetLastErrorText;
    if (!any) {
      log::Print("wsdl undefined");
      reply->Write();
      return;
    }
    std::optional<std::string> found = http::FindCookie(request, kCookieName);
    if (!found) {
      log::Print("fail to get cookies.");
      reply->Write();
      return;
    }
    std::string id = std::move(*found);
    reply->trace.SetSession(id);

    // 10 to 12.
    if (body.Logout) return Dispatch(table_.Logout, *body.Logout, std::move(id), reply, &B::Logout, request);
    if (body.Execute) {
      return Dispatch(table_.Execute, std::move(*body.Execute), std::move(id), reply, &B::Execute, request);
    }
    if (body.Query) return Dispatch(table_.Query, std::move(*body.Query), std::move(id), reply, &B::Query, request);
    if (body.EndQuery) {
      return Dispatch(table_.EndQuery, *body.EndQuery, std::move(id), reply, &B::EndQuery, request);
    }
    if (body.Fetch) return Dispatch(table_.Fetch, *body.Fetch, std::move(id), reply, &B::Fetch, request);
    if (body.QueryRows) {
      return Dispatch(table_.QueryRows, std::move(*body.QueryRows), std::move(id), reply, &B::QueryRows, request);
    }
    if (body.BeginTrans) {
      return Dispatch(table_.BeginTrans, *body.BeginTrans, std::move(id), reply, &B::BeginTrans, request);
    }
    if (body.CommitTrans) {
      return Dispatch(table_.CommitTrans, *body.CommitTrans, std::move(id), reply, &B::CommitTrans, request);
    }
    if (body.RollbackTrans) {
      return Dispatch(table_.RollbackTrans, *body.RollbackTrans, std::move(id), reply, &B::RollbackTrans, request);
    }
    Dispatch(table_.GetLastErrorText, *body.GetLastErrorText, std::move(id), reply, &B::GetLastErrorText, request);
  }

  // The WSDL, once the same credentials as the service's have passed.
  void ServeWsdl(http::Request&& request, http::Responder respond, RequestTrace&& trace) {
    http::Response r = WsdlResponse(request, ListenHost(Globals.If, Globals.Port));
    trace.ServedWsdl(r.body.size());
    respond(std::move(r));
    trace.LogAccess();
  }

  const DispatchTable table_;
};

}  // namespace

DispatchTable DefaultDispatchTable() {
  DispatchTable t;
  t.Login = LoginFunc;
  t.Logout = LogoutFunc;
  t.Execute = ExecuteFunc;
  t.Query = QueryFunc;
  t.EndQuery = EndQueryFunc;
  t.Fetch = FetchFunc;
  t.QueryRows = QueryRowsFunc;
  t.BeginTrans = BeginTransFunc;
  t.CommitTrans = CommitTransFunc;
  t.RollbackTrans = RollbackTransFunc;
  t.GetLastErrorText = GetLastErrorTextFunc;
  return t;
}

std::optional<http::Response> EarlyCredentialCheck(const http::Request& request) {
  if (request.method == "GET" || Globals.BasicAuthID.empty()) return std::nullopt;
  // An attempt that must wait for its turn goes on to the handler, whose
  // timer holds it without holding this thread; its body is read meanwhile.
  std::optional<LoginThrottle::Attempt> attempt =
      ProcessLoginThrottle().AdmitNow(request.remote, CredentialKind::kBasic);
  if (!attempt || CredentialsPass(request)) return std::nullopt;
  attempt->Failed();
  if (Globals.Verbose) {
    log::Print(DescribeHeaders(request));
    log::Print("req body = not read");
  }
  return Unauthorized();
}

http::Handler Endpoint(DispatchTable table) {
  ProcessLoginThrottle().Reset(ThrottleSettings(Globals));
  metrics::SetLoginThrottleSource([] { return ProcessLoginThrottle().Stats(); });
  auto impl = std::make_shared<EndpointImpl>(std::move(table));
  return [impl](http::Request&& request, http::Responder respond) { impl->Call(std::move(request), std::move(respond)); };
}

}  // namespace quorvel::service
