#include "service/endpoint.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/globals.hpp"
#include "http/basic_auth.hpp"
#include "http/cookies.hpp"
#include "http/header_names.hpp"
#include "runtime/worker_pool.hpp"
#include "runtime/task.hpp"
#include "log/log.hpp"
#include "service/handlers.hpp"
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
      if (Globals.Wsdl && AsksForWsdl(request.target)) return ServeWsdl(request, std::move(respond), trace);
      http::Response r;
      r.status = 404;
      return Refuse(respond, std::move(r), trace);
    }
    // 2. Verbose log of the request.
    if (Globals.Verbose) {
      log::Print(DescribeHeaders(request));
      log::Print(DescribeBody(request));
    }
    // 3. Credentials.
    if (!Globals.BasicAuthID.empty() && !CredentialsPass(request)) return Refuse(respond, Unauthorized(), trace);
    // 4, 5. From here on the reply is an envelope, written exactly once.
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

 private:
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
      auto [id, record] = session::GetNewSessionID();
      reply->trace.SetSession(id);
      reply->response.AddHeader("Set-Cookie", std::string(kCookieName) + "=" + id + std::string(kCookieAttributes));
      Dispatch(table_.Login, std::move(*body.Login), std::move(id), reply, &B::Login, request);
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

  // The WSDL, under the same credentials as the service itself.
  static void ServeWsdl(const http::Request& request, http::Responder respond, RequestTrace& trace) {
    if (!Globals.BasicAuthID.empty() && !CredentialsPass(request)) return Refuse(respond, Unauthorized(), trace);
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
  if (request.method == "GET" || Globals.BasicAuthID.empty() || CredentialsPass(request)) return std::nullopt;
  if (Globals.Verbose) {
    log::Print(DescribeHeaders(request));
    log::Print("req body = not read");
  }
  return Unauthorized();
}

http::Handler Endpoint(DispatchTable table) {
  auto impl = std::make_shared<EndpointImpl>(std::move(table));
  return [impl](http::Request&& request, http::Responder respond) { impl->Call(std::move(request), std::move(respond)); };
}

}  // namespace quorvel::service
