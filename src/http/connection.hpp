// Internals shared by the listener and the HTTP/1 and HTTP/2 sessions: the
// server's core (I/O contexts, handler, limits, counters, the register of
// open connections used to make room at the connection limit and to close
// them on Stop and Shutdown), the Responder that carries an answer from any
// thread back to its connection's strand, routing, and the few answers the
// layer gives by itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/server.hpp"

namespace quorvel::http {

namespace net = boost::asio;

// Headers of up to this many bytes are accepted (over both protocols).
inline constexpr uint32_t kMaxHeaderBytes = 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Milliseconds of the steady clock, for stamps kept in atomics.
inline int64_t ToMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class Connection;

// The counters of one I/O context. Each is written from its context's
// thread (the gauges also by the last owner of a connection, which may be
// another thread), relaxed; Stats sums them. One cache line each, so that
// the threads do not share one.
struct alignas(64) IoCounters {
  std::atomic<int64_t> http1{0};
  std::atomic<int64_t> http2{0};
  std::atomic<int64_t> tlsHandshakes{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> timeoutsClosed{0};
  std::atomic<uint64_t> idleClosed{0};
  std::atomic<uint64_t> http2StreamsRefused{0};
  std::atomic<uint64_t> ioFailures{0};
};

inline void Count(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// Owned jointly by the Server and every connection, so that the I/O
// contexts outlive each socket, whichever goes last.
//
// One I/O context per I/O thread: a connection lives on one of them from
// accept to close, so that its work never wakes another thread.
class ServerCore {
 public:
  ServerCore(Handler handler, const ServerOptions& options, int threads);

  // contexts[i] is run by I/O thread i; the listener runs on contexts[0].
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // The context for the next connection, in turn.
  net::io_context& NextContext();
  // The counters of `context` (one of `contexts`).
  IoCounters& CountersOf(const net::io_context& context);
  ServerStats Stats() const;

  const Handler handler;
  const EarlyCheck earlyCheck;
  const uint64_t maxRequestBytes;  // 0: no limit
  // Time-outs; zero: off.
  const Clock::duration headerTimeout;
  const Clock::duration bodyTimeout;
  const Clock::duration keepAliveTimeout;
  const Clock::duration tlsHandshakeTimeout;
  const Clock::duration writeTimeout;
  const uint32_t http2MaxStreams;
  const uint64_t http2BodyBudget;  // 0: no limit
  const int64_t maxConnections;    // 0: no limit

  // Runs `fn` on `executor` later, unless the server is stopping (then `fn`
  // is dropped).
  void Post(const net::any_io_executor& executor, std::function<void()> fn);

  // ---- the register of open connections ------------------------------------

  // Adds a connection; false when the server is stopping or draining and
  // the connection must not start.
  bool Register(const std::shared_ptr<Connection>& connection, uint64_t& id);
  // Removes it (once closed, or when it is destroyed).
  void Unregister(uint64_t id, bool wasShedding);
  // Connections open, less those asked to close to make room.
  int64_t OpenConnections() const;
  // Picks the open connection that has waited longest on its client and asks
  // it to close. False when none is waiting on its client.
  bool ShedOne();
  // A connection asked by ShedOne turned out busy and stays.
  void ShedDeclined();
  // Called (on some thread, under the register's lock: it must not block
  // or call back) whenever a connection leaves the register.
  void SetOnClosed(std::function<void()> onClosed);
  std::atomic<uint64_t> connectionsRefused{0};
  std::atomic<uint64_t> connectionsShed{0};

  // Marks the server stopping and returns the connections still open.
  std::vector<std::shared_ptr<Connection>> BeginStop();
  // Marks the server draining (no new connection starts) and returns the
  // connections open.
  std::vector<std::shared_ptr<Connection>> BeginDrain();
  // Waits until no connection is open, or `deadline`; true when none is.
  bool WaitUntilNoneOpen(Clock::time_point deadline);
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    Connection* raw;  // valid while registered: a connection leaves before it dies
    std::weak_ptr<Connection> weak;
  };
  std::vector<std::unique_ptr<IoCounters>> counters_;  // one per context
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  bool stopping_ = false;                               // GUARDED_BY(mu_)
  uint64_t nextId_ = 1;                                 // GUARDED_BY(mu_)
  std::unordered_map<uint64_t, Entry> connections_;     // GUARDED_BY(mu_)
  std::function<void()> onClosed_;                      // GUARDED_BY(mu_)
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> shedding_{0};  // asked to close to make room, not closed yet
  std::atomic<bool> draining_{false};
  std::atomic<size_t> next_{0};
};

// One accepted connection, whatever its protocol.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a connection stamps as its waitingSince while it is busy on the
  // server's side (a request in the handler): never shed.
  static constexpr int64_t kBusy = std::numeric_limits<int64_t>::max();

  Connection(std::shared_ptr<ServerCore> core, IoCounters& counters) : core_(std::move(core)), counters_(counters) {}
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the socket from any thread (posted to the connection's strand).
  virtual void Close() = 0;
  // Asks for a graceful end (Server::Shutdown), from any thread.
  virtual void Drain() = 0;
  // Closes the connection, from any thread, if it is still waiting on its
  // client when this runs on its strand; counts it as shed.
  virtual void Shed() = 0;

  // Since when (ToMillis) the connection has been waiting on its client, or
  // kBusy; read by the register when it must make room.
  int64_t WaitingSince() const { return waitingSince_.load(std::memory_order_relaxed); }
  // Marks the connection as asked to make room; false if it already was.
  bool MarkShedding() { return !shedding_.exchange(true, std::memory_order_relaxed); }
  bool Shedding() const { return shedding_.load(std::memory_order_relaxed); }

 protected:
  // Registers the connection; false when it must not start.
  bool Register();
  // Leaves the register (when the socket is closed; the object may live on
  // while a Responder holds it).
  void Unregister();
  void SetWaitingSince(int64_t millis) { waitingSince_.store(millis, std::memory_order_relaxed); }
  // Counts the connection in `gauge` (one of counters_) until Untrack, or
  // its end.
  void Track(std::atomic<int64_t>& gauge) {
    gauge_ = &gauge;
    gauge.fetch_add(1, std::memory_order_relaxed);
  }
  void Untrack() {
    if (gauge_ != nullptr) gauge_->fetch_sub(1, std::memory_order_relaxed);
    gauge_ = nullptr;
  }
  // Ends a Shed that found the connection busy: it stays.
  void KeepAfterShed();

  std::shared_ptr<ServerCore> core_;  // declared first: destroyed after the socket
  IoCounters& counters_;

 private:
  uint64_t id_ = 0;
  std::atomic<int64_t>* gauge_ = nullptr;
  std::atomic<int64_t> waitingSince_{kBusy};
  std::atomic<bool> shedding_{false};
};

// The counters of the I/O context behind `executor`.
template <class Executor>
IoCounters& CountersOfExecutor(ServerCore& core, const Executor& executor) {
  return core.CountersOf(static_cast<const net::io_context&>(net::query(executor, net::execution::context)));
}

// Runs `fn`; an exception escaping it is logged ("what" names the step and
// the peer) and counted, and `onFailure` runs (it closes the connection).
// Every completion handler of a connection goes through this, so that one
// failing connection never ends the process.
template <class Fn, class OnFailure>
void Guarded(IoCounters& counters, const std::string& remote, const char* what, Fn&& fn, OnFailure&& onFailure);

// Logs `line` unless too many such lines were logged lately (at most 20 in
// 10 seconds); the count of those left out is added to the next one logged.
// For lines a flood of hostile clients could cause.
void LogThrottled(std::string line);

// "30" for 30 s, "0.25" for 250 ms.
std::string FormatSeconds(Clock::duration duration);

// `text` as it may appear in a log line: at most `max` bytes of it,
// control bytes and bytes over 0x7e written as \xHH, and "..." with the
// original length when it was cut. For text a client chose.
std::string QuoteForLog(std::string_view text, size_t max = 200);

// A Responder whose answer runs `deliver` on `executor` (the connection's
// strand). The first call wins; when its last copy goes uncalled, a 500 is
// delivered instead.
Responder MakeResponder(std::shared_ptr<ServerCore> core, net::any_io_executor executor,
                        std::function<void(Response)> deliver);

// Calls the handler; an exception escaping it is logged and answered 500.
void CallHandler(ServerCore& core, Request&& request, const Responder& respond);

// Makes the Responder and calls the handler, for a connection that is
// running on `executor` now and does nothing after this call returns: an
// answer the handler gives on this thread before it returns is delivered at
// once, sparing the trip through the executor's queue. Answers given later,
// or from other threads, are posted to `executor` as usual.
void CallHandlerDeliveringInline(const std::shared_ptr<ServerCore>& core, net::any_io_executor executor,
                                 std::function<void(Response)> deliver, Request&& request);

// Calls the early check (which must be set) on a request whose head is
// complete; an exception escaping it is logged and answered 500.
std::optional<Response> RunEarlyCheck(const ServerCore& core, const Request& request);

// Rewrites request.target to its origin form (path and query). Returns the
// answer when the request must not reach the handler: 400 for a target that
// names no path, 301 to the clean path for an unclean one.
std::optional<Response> Route(Request& request);

// A short plain-text answer ("Bad Request\n") for errors of the layer.
Response TextResponse(int status, std::string_view text);

// The current time as an HTTP date: "Tue, 15 Dec 2026 16:04:05 GMT". The
// text is the calling thread's own and changes with the next call.
const std::string& HttpDate();

// "127.0.0.1:5555" or "[::1]:5555".
std::string FormatEndpoint(const net::ip::tcp::endpoint& endpoint);

// Errors that are an ordinary end of a connection (the peer went away, we
// closed it) and are not worth a log line.
bool IsQuietError(const boost::system::error_code& ec);

}  // namespace quorvel::http

namespace quorvel::http {

void LogGuardFailure(IoCounters& counters, const std::string& remote, const char* what, const char* reason);

template <class Fn, class OnFailure>
void Guarded(IoCounters& counters, const std::string& remote, const char* what, Fn&& fn, OnFailure&& onFailure) {
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    LogGuardFailure(counters, remote, what, e.what());
  } catch (...) {
    LogGuardFailure(counters, remote, what, "unknown exception");
  }
  try {
    onFailure();
  } catch (...) {
    // closing failed as well: nothing more to do for this connection
  }
}

}  // namespace quorvel::http
