// Internals shared by the listener and the HTTP/1 and HTTP/2 sessions: the
// server's core (I/O context, handler, limits, the register of open
// connections used to close them on Stop), the Responder that carries an
// answer from any thread back to its connection's strand, routing, and the
// few answers the layer gives by itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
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

class Connection;

// Owned jointly by the Server and every connection, so that the I/O
// contexts outlive each socket, whichever goes last.
//
// One I/O context per I/O thread: a connection lives on one of them from
// accept to close, so that its work never wakes another thread.
class ServerCore {
 public:
  ServerCore(Handler handler, uint64_t maxRequestBytes, int threads);

  // contexts[i] is run by I/O thread i; the listener runs on contexts[0].
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // The context for the next connection, in turn.
  net::io_context& NextContext();

  const Handler handler;
  const uint64_t maxRequestBytes;  // 0: no limit

  // Runs `fn` on `executor` later, unless the server is stopping (then `fn`
  // is dropped).
  void Post(const net::any_io_executor& executor, std::function<void()> fn);

  // Adds a connection to the register; false when the server is stopping
  // and the connection must not start.
  bool Register(const std::shared_ptr<Connection>& connection, uint64_t& id);
  void Unregister(uint64_t id);
  // Marks the server stopping and returns the connections still open.
  std::vector<std::shared_ptr<Connection>> BeginStop();

 private:
  std::mutex mu_;
  bool stopping_ = false;                                             // GUARDED_BY(mu_)
  uint64_t nextId_ = 1;                                               // GUARDED_BY(mu_)
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections_;  // GUARDED_BY(mu_)
  std::atomic<size_t> next_{0};
};

// One accepted connection, whatever its protocol.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the socket from any thread (posted to the connection's strand).
  virtual void Close() = 0;

 protected:
  // Registers the connection; false when it must not start.
  bool Register();

  std::shared_ptr<ServerCore> core_;  // declared first: destroyed after the socket

 private:
  uint64_t id_ = 0;
};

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
