// Shared internals of the connections; see connection.hpp.
#include "http/connection.hpp"


#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>

#include "http/header_names.hpp"
#include "http/path_clean.hpp"
#include "log/log.hpp"

namespace quorvel::http {

const std::string* Request::FirstHeader(std::string_view name) const {
  for (const Header& header : headers) {
    if (EqualsIgnoreCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

void Response::AddHeader(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
}

ServerCore::ServerCore(Handler handlerIn, uint64_t maxRequestBytesIn, int threads)
    : handler(std::move(handlerIn)), maxRequestBytes(maxRequestBytesIn) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    // Run by one thread each; other threads still post to them.
    contexts.push_back(std::make_unique<net::io_context>(1));
    // Its reactor is made now (a socket makes it), not on the first
    // connection, which may come when no descriptor is left to make it.
    net::ip::tcp::socket warm(*contexts.back());
  }
}

net::io_context& ServerCore::NextContext() {
  return *contexts[next_.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
}

void ServerCore::Post(const net::any_io_executor& executor, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  net::post(executor, std::move(fn));
}

bool ServerCore::Register(const std::shared_ptr<Connection>& connection, uint64_t& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  id = nextId_++;
  connections_.emplace(id, connection);
  return true;
}

void ServerCore::Unregister(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(id);
}

std::vector<std::shared_ptr<Connection>> ServerCore::BeginStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [id, weak] : connections_) {
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  return open;
}

Connection::~Connection() {
  if (id_ != 0) core_->Unregister(id_);
}

bool Connection::Register() { return core_->Register(shared_from_this(), id_); }

namespace {

struct ResponderState {
  std::shared_ptr<ServerCore> core;
  net::any_io_executor executor;
  std::function<void(Response)> deliver;
  std::atomic<bool> called{false};

  void Send(Response response) {
    if (called.exchange(true)) return;
    // Inside a scope for this connection's executor (the handler's own
    // call, or a completion on the executor): at once.
    const net::any_io_executor* scope = DeliverInlineScope::Current();
    if (scope != nullptr && *scope == executor) {
      deliver(std::move(response));
      return;
    }
    core->Post(executor, [deliver = deliver, response = std::move(response)]() mutable {
      deliver(std::move(response));
    });
  }

  ~ResponderState() {
    if (called.load()) return;
    log::Print("http: a request was dropped without an answer; answering 500");
    Send(TextResponse(500, "Internal Server Error\n"));
  }
};

thread_local const net::any_io_executor* t_inlineExecutor = nullptr;

}  // namespace

DeliverInlineScope::DeliverInlineScope(const net::any_io_executor& executor) : previous_(t_inlineExecutor) {
  t_inlineExecutor = &executor;
}

DeliverInlineScope::~DeliverInlineScope() { t_inlineExecutor = previous_; }

const net::any_io_executor* DeliverInlineScope::Current() { return t_inlineExecutor; }

std::shared_ptr<ResponderState> NewResponderState(std::shared_ptr<ServerCore> core, net::any_io_executor executor,
                                                  std::function<void(Response)> deliver) {
  auto state = std::make_shared<ResponderState>();
  state->core = std::move(core);
  state->executor = std::move(executor);
  state->deliver = std::move(deliver);
  return state;
}

Responder MakeResponder(std::shared_ptr<ServerCore> core, net::any_io_executor executor,
                        std::function<void(Response)> deliver) {
  auto state = NewResponderState(std::move(core), std::move(executor), std::move(deliver));
  return [state](Response response) { state->Send(std::move(response)); };
}

void CallHandlerDeliveringInline(const std::shared_ptr<ServerCore>& core, net::any_io_executor executor,
                                 std::function<void(Response)> deliver, Request&& request) {
  request.executor = executor;
  request.ioOwner = core;
  auto state = NewResponderState(core, std::move(executor), std::move(deliver));
  Responder respond = [state](Response response) { state->Send(std::move(response)); };
  DeliverInlineScope scope(state->executor);
  CallHandler(*core, std::move(request), respond);
}

void CallHandler(ServerCore& core, Request&& request, const Responder& respond) {
  try {
    core.handler(std::move(request), respond);
  } catch (const std::exception& e) {
    log::Print(std::string("http: request handler failed: ") + e.what());
    respond(TextResponse(500, "Internal Server Error\n"));
  } catch (...) {
    log::Print("http: request handler failed with an unknown exception");
    respond(TextResponse(500, "Internal Server Error\n"));
  }
}

std::optional<Response> Route(Request& request) {
  Target target = ParseTarget(request.target);
  if (!target.ok) return TextResponse(400, "Bad Request\n");
  std::string clean = CleanPath(target.path);
  std::string query = target.hasQuery ? "?" + target.query : "";
  if (clean != target.path) {
    Response redirect;
    redirect.status = 301;
    redirect.AddHeader("Location", clean + query);
    return redirect;
  }
  request.target = target.path + query;
  return std::nullopt;
}

Response TextResponse(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.AddHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text);
  return response;
}

const std::string& HttpDate() {
  // Formatted once per second and thread: strftime consults the time zone
  // (and with it the environment) on every call.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedText.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
    cachedSecond = now;
  }
  return cachedText;
}

std::string FormatEndpoint(const net::ip::tcp::endpoint& endpoint) {
  const net::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

bool IsQuietError(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor || ec == net::error::not_connected ||
         ec == net::ssl::error::stream_truncated || ec == boost::beast::http::error::end_of_stream ||
         ec == boost::beast::http::error::partial_message;
}

}  // namespace quorvel::http
