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

// Gives HTTP connections their common ground: a core that spreads them over one io_context per
// thread, and the path from a request to its response. The core's registry, under mu_, lists the
// open connections for shedding, draining and stopping; the counts beside it are atomics, read
// without the lock. A response may come from another thread and is then posted to its connection's
// executor, unless the core is stopping. The rest is routing, log throttling and text formatting.
const std::string* Request::FirstHeader(std::string_view name) const {
  for (const Header& header : headers) {
    if (EqualsIgnoreCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

// Appends without looking for the name, so adding the same name twice keeps both headers.
void Response::AddHeader(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
}

// Out-of-range options are clamped here: negative timeouts and limits become 0, and zero HTTP/2
// streams become 1. Only a negative maxConnections picks the default; 0 stays 0.
ServerCore::ServerCore(Handler handlerIn, const ServerOptions& options, int threads)
    : handler(std::move(handlerIn)),
      earlyCheck(options.earlyCheck),
      maxRequestBytes(options.maxRequestBytes > 0 ? static_cast<uint64_t>(options.maxRequestBytes) : 0),
      headerTimeout(std::max(options.headerTimeout, std::chrono::milliseconds(0))),
      bodyTimeout(std::max(options.bodyTimeout, std::chrono::milliseconds(0))),
      keepAliveTimeout(std::max(options.keepAliveTimeout, std::chrono::milliseconds(0))),
      tlsHandshakeTimeout(std::max(options.tlsHandshakeTimeout, std::chrono::milliseconds(0))),
      writeTimeout(std::max(options.writeTimeout, std::chrono::milliseconds(0))),
      http2MaxStreams(std::max<uint32_t>(options.http2MaxStreams, 1)),
      http2BodyBudget(options.http2BodyBudget > 0 ? static_cast<uint64_t>(options.http2BodyBudget) : 0),
      maxConnections(options.maxConnections < 0 ? DefaultMaxConnections() : options.maxConnections) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    // Run by one thread each; other threads still post to them.
    contexts.push_back(std::make_unique<net::io_context>(1));
    // Same index as the context just added; CountersOf relies on the two vectors running in step.
    counters_.push_back(std::make_unique<IoCounters>());
    // Its reactor is made now (a socket makes it), not on the first
    // connection, which may come when no descriptor is left to make it.
    net::ip::tcp::socket warm(*contexts.back());
  }
}

net::io_context& ServerCore::NextContext() {
  // Round robin: over 3 contexts, tickets 4, 5 and 6 give contexts 1, 2 and 0. Relaxed order will
  // do, as only the distinctness of the tickets matters.
  return *contexts[next_.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
}

IoCounters& ServerCore::CountersOf(const net::io_context& context) {
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (contexts[i].get() == &context) return *counters_[i];
  }
  // A context that is not one of ours is counted on the first set, which exists because the
  // constructor makes at least one.
  return *counters_[0];
}

ServerStats ServerCore::Stats() const {
  ServerStats stats;
  auto get = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
  // Per-context counters are summed while they may still be moving, so the totals are not a
  // snapshot of one moment.
  for (const auto& c : counters_) {
    stats.http1Connections += get(c->http1);
    stats.http2Connections += get(c->http2);
    stats.tlsHandshakes += get(c->tlsHandshakes);
    stats.bytesIn += get(c->bytesIn);
    stats.bytesOut += get(c->bytesOut);
    stats.timeoutsClosed += get(c->timeoutsClosed);
    stats.idleClosed += get(c->idleClosed);
    stats.http2StreamsRefused += get(c->http2StreamsRefused);
    stats.ioFailures += get(c->ioFailures);
  }
  stats.connectionsRefused = get(connectionsRefused);
  stats.connectionsShed = get(connectionsShed);
  return stats;
}

// Posting under mu_ means that nothing more is posted once BeginStop has returned; later work is
// dropped silently. net::post does not run fn inside the call, so fn cannot meet the held lock
// here.
void ServerCore::Post(const net::any_io_executor& executor, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  net::post(executor, std::move(fn));
}

bool ServerCore::Register(const std::shared_ptr<Connection>& connection, uint64_t& id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the same lock that BeginStop and BeginDrain hold while listing, so a connection
  // is either in their list or refused here. On refusal, id is left untouched.
  if (stopping_ || draining_.load(std::memory_order_relaxed)) return false;
  id = nextId_++;
  connections_.emplace(id, Entry{connection.get(), connection});
  open_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ServerCore::Unregister(uint64_t id, bool wasShedding) {
  std::lock_guard<std::mutex> lock(mu_);
  // An id that is already gone changes nothing, so the counts go down once per connection.
  if (connections_.erase(id) == 0) return;
  open_.fetch_sub(1, std::memory_order_relaxed);
  if (wasShedding) shedding_.fetch_sub(1, std::memory_order_relaxed);
  // Wakes WaitUntilNoneOpen.
  if (connections_.empty()) emptied_.notify_all();
  // Under the lock, so that it never runs once BeginStop has cleared it.
  if (onClosed_) onClosed_();
}

// Connections asked to leave no longer count, so their room is free at once: 100 open with 2
// shedding gives 98.
int64_t ServerCore::OpenConnections() const {
  return open_.load(std::memory_order_relaxed) - shedding_.load(std::memory_order_relaxed);
}

bool ServerCore::ShedOne() {
  // A linear scan: it runs only when the server is full, and costs far less
  // than the accept it makes room for.
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Entry* oldest = nullptr;
    // With the strict comparison below, a connection that reports kBusy is never chosen; among the
    // others the smallest time, the longest wait, wins.
    int64_t since = Connection::kBusy;
    for (const auto& [id, entry] : connections_) {
      // The raw pointer is usable while mu_ is held, because ~Connection has to remove this entry
      // under mu_ before the object is gone.
      int64_t waiting = entry.raw->WaitingSince();
      // An expired entry belongs to a connection already being destroyed, which will unregister
      // itself.
      if (waiting < since && !entry.raw->Shedding() && !entry.weak.expired()) {
        since = waiting;
        oldest = &entry;
      }
    }
    if (oldest == nullptr) return false;
    // victim is declared outside the locked block on purpose. If this becomes the last reference,
    // the destructor calls Unregister, which locks mu_ and would deadlock if it ran inside.
    victim = oldest->weak.lock();
    // The connection may refuse the mark; no second candidate is tried in this call.
    if (!victim || !victim->MarkShedding()) return false;
    shedding_.fetch_add(1, std::memory_order_relaxed);
  }
  // Called without mu_, since closing a connection can lead to Unregister.
  victim->Shed();
  return true;
}

void ServerCore::ShedDeclined() { shedding_.fetch_sub(1, std::memory_order_relaxed); }

// The callback runs inside Unregister with mu_ held, so it must not call Post, Register or
// anything else that locks mu_; the mutex is not recursive.
void ServerCore::SetOnClosed(std::function<void()> onClosed) {
  std::lock_guard<std::mutex> lock(mu_);
  onClosed_ = std::move(onClosed);
}

// From here on Post and Register refuse. The strong references returned keep the connections
// alive, so the caller can act on them without holding mu_.
std::vector<std::shared_ptr<Connection>> ServerCore::BeginStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  onClosed_ = nullptr;
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [id, entry] : connections_) {
    if (auto connection = entry.weak.lock()) open.push_back(std::move(connection));
  }
  return open;
}

std::vector<std::shared_ptr<Connection>> ServerCore::BeginDrain() {
  std::lock_guard<std::mutex> lock(mu_);
  // Unlike BeginStop this leaves stopping_ false, so Post still delivers the responses of requests
  // under way while Register turns new connections away.
  draining_.store(true, std::memory_order_relaxed);
  onClosed_ = nullptr;
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [id, entry] : connections_) {
    if (auto connection = entry.weak.lock()) open.push_back(std::move(connection));
  }
  return open;
}

// True as soon as the registry is empty, even if the deadline has already passed; false if
// connections are still registered at the deadline.
bool ServerCore::WaitUntilNoneOpen(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return emptied_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

Connection::~Connection() {
  Untrack();
  Unregister();
}

// shared_from_this needs an owning shared_ptr, so this cannot be called from a constructor.
bool Connection::Register() { return core_->Register(shared_from_this(), id_); }

void Connection::Unregister() {
  // Id 0 means not registered. It is cleared before the core is called, so an explicit call
  // followed by the destructor unregisters once.
  if (id_ == 0) return;
  uint64_t id = id_;
  id_ = 0;
  core_->Unregister(id, shedding_.load(std::memory_order_relaxed));
}

// The exchange tells whether the mark was set, so repeated calls lower the core's count once.
void Connection::KeepAfterShed() {
  // Still registered: it counts as open again and may be asked later.
  if (shedding_.exchange(false, std::memory_order_relaxed)) core_->ShedDeclined();
}

void LogGuardFailure(IoCounters& counters, const std::string& remote, const char* what, const char* reason) {
  // Counted even when the throttle below swallows the line.
  Count(counters.ioFailures);
  LogThrottled(std::string("http: ") + what + " failed on connection from " + remote + ", closing it: " +
               QuoteForLog(reason));
}

// All callers share one budget of 20 lines per 10-second window. Of 50 lines in one window 20 are
// printed, and the first line of a later window reports the other 30.
void LogThrottled(std::string line) {
  constexpr auto kWindow = std::chrono::seconds(10);
  constexpr int kLinesPerWindow = 20;
  static std::mutex mu;
  static Clock::time_point windowStart;
  static int logged = 0;
  static uint64_t suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    Clock::time_point now = Clock::now();
    if (now - windowStart >= kWindow) {
      windowStart = now;
      logged = 0;
    }
    if (logged >= kLinesPerWindow) {
      ++suppressed;
      return;
    }
    ++logged;
    if (suppressed != 0) {
      line += " (" + std::to_string(suppressed) + " similar lines left out before this one)";
      suppressed = 0;
    }
  }
  // Printed after the lock is released, so slow output does not hold up other threads at the
  // throttle.
  log::Print(line);
}

// Cuts to whole milliseconds and drops trailing zeros: 1500 ms gives "1.5", 1050 ms "1.05" and
// 2000 ms "2". Trimming happens only when the fraction is not zero, so it stops before the point
// and "10" keeps its zero.
std::string FormatSeconds(Clock::duration duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(ms % 1000));
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

// max limits the bytes read, not the length written, as one byte can become four characters.
std::string QuoteForLog(std::string_view text, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  size_t n = std::min(text.size(), max);
  out.reserve(n + 16);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a literal "\x0a" in the input cannot be mistaken for an
    // escaped newline.
    if (c < 0x20 || c > 0x7e || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (n < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

namespace {

// Shared by all copies of one Responder. It lets one response through and, when the last copy goes
// without having been called, answers 500 itself.
struct ResponderState {
  std::shared_ptr<ServerCore> core;
  net::any_io_executor executor;
  std::function<void(Response)> deliver;
  std::atomic<bool> called{false};

  void Send(Response response) {
    // The first response wins, from whichever thread; later ones are discarded.
    if (called.exchange(true)) return;
    // Inside a scope for this connection's executor (the handler's own
    // call, or a completion on the executor): at once.
    const net::any_io_executor* scope = DeliverInlineScope::Current();
    if (scope != nullptr && *scope == executor) {
      deliver(std::move(response));
      return;
    }
    // Captures a copy of deliver rather than this, because the state may be gone when the posted
    // function runs, as it is when the destructor sends.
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

// Null while the thread is in no DeliverInlineScope.
thread_local const net::any_io_executor* t_inlineExecutor = nullptr;

}  // namespace

// Stores the address, not a copy, so the executor must outlive the scope. The previous value is
// restored at the end, which lets scopes nest.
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
  // A copy, since the executor itself is moved into the state below.
  request.executor = executor;
  request.ioOwner = core;
  auto state = NewResponderState(core, std::move(executor), std::move(deliver));
  Responder respond = [state](Response response) { state->Send(std::move(response)); };
  // Declared after state and respond, so it ends before they do. If the handler dropped its
  // responder unused, the 500 is therefore sent after this scope has closed.
  DeliverInlineScope scope(state->executor);
  CallHandler(*core, std::move(request), respond);
}

void CallHandler(ServerCore& core, Request&& request, const Responder& respond) {
  try {
    core.handler(std::move(request), respond);
  } catch (const std::exception& e) {
    log::Print(std::string("http: request handler failed: ") + QuoteForLog(e.what()));
    // If the handler had already responded before it threw, the ResponderState behind the
    // responder ignores this 500.
    respond(TextResponse(500, "Internal Server Error\n"));
  } catch (...) {
    log::Print("http: request handler failed with an unknown exception");
    respond(TextResponse(500, "Internal Server Error\n"));
  }
}

// A check that throws yields a 500 rather than nullopt, so its failure is not taken for a pass.
std::optional<Response> RunEarlyCheck(const ServerCore& core, const Request& request) {
  try {
    return core.earlyCheck(request);
  } catch (const std::exception& e) {
    LogThrottled(std::string("http: request check failed: ") + QuoteForLog(e.what()));
  } catch (...) {
    LogThrottled("http: request check failed with an unknown exception");
  }
  return TextResponse(500, "Internal Server Error\n");
}

// Returns a response when the request ends here, with 400 or a redirect; nullopt means go on, with
// request.target rebuilt from its parsed parts.
std::optional<Response> Route(Request& request) {
  Target target = ParseTarget(request.target);
  if (!target.ok) return TextResponse(400, "Bad Request\n");
  std::string clean = CleanPath(target.path);
  if (clean != target.path) {
    Response redirect;
    redirect.status = 301;
    redirect.AddHeader("Location", RedirectLocation(clean, target.query, target.hasQuery));
    return redirect;
  }
  // Tests hasQuery rather than an empty query, so a bare trailing "?" is kept.
  request.target = target.hasQuery ? target.path + "?" + target.query : std::move(target.path);
  return std::nullopt;
}

Response TextResponse(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.AddHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text);
  return response;
}

// The reference is to the calling thread's own cache, which a later call on that thread may
// overwrite; copy the text to keep it or pass it to another thread.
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
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// True for the ordinary ends of a connection: the peer went away, even in mid-message or without a
// TLS close, or the operation was cancelled or its socket closed on this side.
bool IsQuietError(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor || ec == net::error::not_connected ||
         ec == net::ssl::error::stream_truncated || ec == boost::beast::http::error::end_of_stream ||
         ec == boost::beast::http::error::partial_message;
}

}  // namespace quorvel::http
