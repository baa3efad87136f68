// The listener: binds the address, accepts connections (retrying temporary
// failures after a growing pause), keeps to maxConnections, performs the
// TLS handshake when serving HTTPS, and hands each connection to the HTTP/1
// or HTTP/2 session its protocol calls for. Also the Server object that owns
// the I/O threads, and its graceful stop.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "http/connection.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/listen_address.hpp"
#include "http/server.hpp"
#include "http/tls_context.hpp"
#include "log/log.hpp"

namespace quorvel::http {
namespace {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using net::ip::tcp;

constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kMaxAcceptPause{1000};
// While full with every connection busy, how often to look for one that
// has become idle.
constexpr std::chrono::milliseconds kFullRetry{50};

// Accept failures that concern one connection or a passing shortage of
// resources, not the listening socket itself (see accept(2)).
bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

// A connection between accept and the end of its TLS handshake.
class TlsHandshake : public Connection {
 public:
  TlsHandshake(std::shared_ptr<ServerCore> core, IoCounters& counters, tcp::socket socket, ssl::context& context,
               std::string remote, Clock::time_point accepted)
      : Connection(std::move(core), counters),
        stream_(beast::tcp_stream(std::move(socket)), context),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)),
        accepted_(accepted) {}


  void Run() {
    if (!Register()) return;
    Track(counters_.tlsHandshakes);
    SetWaitingSince(ToMillis(accepted_));
    auto self = Self();
    net::dispatch(stream_.get_executor(), [self] {
      self->Guard("TLS handshake", [&] {
        if (self->core_->tlsHandshakeTimeout != Clock::duration::zero()) {
          self->timer_.expires_at(self->accepted_ + self->core_->tlsHandshakeTimeout);
          self->timer_.async_wait([self](error_code ec) {
            if (!ec) self->Guard("TLS handshake", [&] { self->TimedOut(); });
          });
        }
        self->stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
          self->Guard("TLS handshake", [&] { self->OnHandshake(ec); });
        });
      });
    });
  }

  // A handshake is not a request: a graceful stop ends it like Close.
  void Close() override {
    net::post(stream_.get_executor(), [self = Self()] { self->CloseSocket(); });
  }
  void Drain() override { Close(); }
  void Shed() override {
    net::post(stream_.get_executor(), [self = Self()] {
      if (self->closed_) return;
      Count(self->core_->connectionsShed);
      self->CloseSocket();
    });
  }

 private:
  std::shared_ptr<TlsHandshake> Self() { return std::static_pointer_cast<TlsHandshake>(shared_from_this()); }

  template <class Fn>
  void Guard(const char* what, Fn&& fn) {
    Guarded(counters_, remote_, what, std::forward<Fn>(fn), [this] { CloseSocket(); });
  }

  void TimedOut() {
    if (closed_) return;
    Count(counters_.timeoutsClosed);
    LogThrottled("http: TLS handshake from " + remote_ + " not finished within the time-out");
    CloseSocket();
  }

  void OnHandshake(error_code ec) {
    timer_.cancel();
    if (closed_) return;
    if (ec) {
      LogThrottled("http: TLS handshake error from " + remote_ + ": " + ec.message());
      return CloseSocket();
    }
    // The session registers itself; this object leaves the register now.
    closed_ = true;
    Untrack();
    Unregister();
    Clock::time_point now = Clock::now();
    if (SelectedProtocol(stream_.native_handle()) == "h2") {
      StartHttp2Session(core_, std::move(stream_), std::move(remote_), now);
    } else {
      StartHttp1Session(core_, std::move(stream_), std::move(remote_), now);
    }
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    Untrack();
    Unregister();
  }


  TlsStream stream_;
  net::steady_timer timer_;
  std::string remote_;
  Clock::time_point accepted_;
  bool closed_ = false;
};

// Runs one I/O context until it is stopped. io_context::run passes on an
// exception escaping a handler; every connection's handlers catch their own
// (see Guarded), so this is the last line: logged, and the thread goes on.
void RunContext(net::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      LogThrottled(std::string("http: an I/O handler failed: ") + QuoteForLog(e.what()));
    } catch (...) {
      LogThrottled("http: an I/O handler failed with an unknown exception");
    }
  }
}

class ServerImpl : public Server {
 public:
  ServerImpl(std::shared_ptr<ServerCore> core, std::shared_ptr<ssl::context> tls)
      : core_(std::move(core)),
        tls_(std::move(tls)),
        acceptor_(net::make_strand(*core_->contexts[0])),
        pauseTimer_(acceptor_.get_executor()) {
    for (auto& context : core_->contexts) work_.push_back(net::make_work_guard(*context));
    // Runs under the register's lock: no more than a post.
    core_->SetOnClosed([this] {
      if (paused_.load(std::memory_order_relaxed)) net::post(acceptor_.get_executor(), [this] { Resume(); });
    });
  }

  ~ServerImpl() override { Stop(); }

  Status Listen(const tcp::endpoint& endpoint, const std::string& shown) {
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor_.set_option(net::ip::v6_only(false), ec);  // "every interface" means IPv4 too
      ec = {};
    }
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Status::Error("listen on " + shown + ": " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return Status::Ok();
  }

  void Begin(int threads) {
    net::dispatch(acceptor_.get_executor(), [this] { DoAccept(); });
    threads_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      net::io_context* context = core_->contexts[static_cast<size_t>(i) % core_->contexts.size()].get();
      threads_.emplace_back([core = core_, context] { RunContext(*context); });
    }
  }

  uint16_t Port() const override { return port_; }

  Status Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait(lock, [this] { return stopped_ || !acceptFailure_.ok(); });
    return acceptFailure_;
  }

  ServerStats Stats() const override { return core_->Stats(); }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    std::vector<std::shared_ptr<Connection>> open = core_->BeginStop();
    net::post(acceptor_.get_executor(), [this] { CloseAcceptor(); });
    for (auto& connection : open) connection->Close();
    open.clear();
    for (auto& guard : work_) guard.reset();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    ended_.notify_all();
  }

  void Shutdown(std::chrono::milliseconds grace) override {
    Clock::time_point deadline = Clock::now() + grace;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || shuttingDown_) return;
      shuttingDown_ = true;
    }
    // Accepting stops before anything else, and for good.
    std::promise<void> closed;
    std::future<void> acceptorClosed = closed.get_future();
    net::post(acceptor_.get_executor(), [this, &closed] {
      CloseAcceptor();
      closed.set_value();
    });
    acceptorClosed.wait();
    for (auto& connection : core_->BeginDrain()) connection->Drain();
    core_->WaitUntilNoneOpen(deadline);
    Stop();
  }

 private:
  // ---- the accept loop, on the acceptor's strand ---------------------------

  void CloseAcceptor() {
    closing_ = true;
    error_code ignored;
    pauseTimer_.cancel();
    acceptor_.close(ignored);
  }

  bool Full() const { return core_->maxConnections > 0 && core_->OpenConnections() >= core_->maxConnections; }

  void DoAccept() {
    if (closing_) return;
    if (Full()) return WaitForRoom();
    // Each connection gets a strand of its own; the socket keeps the
    // strand's concrete type (see PlainStream).
    acceptor_.async_accept(net::make_strand(core_->NextContext()), [this](error_code ec, PlainStream socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  // The server is full. A client waiting in the backlog gets the place of
  // the connection that has waited longest on its own client (idle, or
  // sending or reading nothing): that one costs the server only its
  // descriptor, and a flood of stalled connections would otherwise keep
  // every new client waiting until the time-outs free places. When every
  // connection is busy on the server's side, accepting pauses until one
  // closes.
  void WaitForRoom() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      if (closing_ || ec == net::error::operation_aborted) return;
      if (ec) return RetryLater(ec);
      if (!Full() || core_->ShedOne()) return DoAccept();
      if (!refusing_) Count(core_->connectionsRefused);
      refusing_ = true;
      // Woken when a connection closes; and looked at again shortly, for a
      // connection that has become idle meanwhile.
      paused_.store(true, std::memory_order_relaxed);
      pauseTimer_.expires_after(kFullRetry);
      pauseTimer_.async_wait([this](error_code waitEc) {
        if (!waitEc) Resume();
      });
      // A connection may have closed before the flag was up.
      if (!Full()) Resume();
    });
  }

  void Resume() {
    if (!paused_.exchange(false, std::memory_order_relaxed) || closing_) return;
    DoAccept();
  }

  void RetryLater(const error_code& ec) {
    pause_ = pause_.count() == 0 ? kFirstAcceptPause : std::min(pause_ * 2, kMaxAcceptPause);
    LogThrottled("http: accept error: " + ec.message() + "; retrying in " + std::to_string(pause_.count()) + " ms");
    pauseTimer_.expires_after(pause_);
    pauseTimer_.async_wait([this](error_code waitEc) {
      if (!waitEc) DoAccept();
    });
  }

  void OnAccept(error_code ec, PlainStream socket) {
    if (ec == net::error::operation_aborted || closing_) return;  // stopping
    if (ec) {
      if (IsTemporaryAcceptError(ec)) {
        if ((ec.value() == EMFILE || ec.value() == ENFILE) && core_->ShedOne()) {
          // A descriptor is on its way back; try again right after.
          pauseTimer_.expires_after(std::chrono::milliseconds(1));
          pauseTimer_.async_wait([this](error_code waitEc) {
            if (!waitEc) DoAccept();
          });
          return;
        }
        return RetryLater(ec);
      }
      log::Print("http: accept failed for good, no longer serving: " + ec.message());
      std::lock_guard<std::mutex> lock(mu_);
      acceptFailure_ = Status::Error("accept: " + ec.message());
      ended_.notify_all();
      return;
    }
    pause_ = std::chrono::milliseconds(0);
    refusing_ = false;
    try {
      Serve(std::move(socket));
    } catch (const std::exception& e) {
      LogThrottled(std::string("http: cannot serve an accepted connection: ") + e.what());
    }
    DoAccept();
  }

  void Serve(PlainStream socket) {
    Clock::time_point now = Clock::now();
    error_code peerEc;
    tcp::endpoint peer = socket.remote_endpoint(peerEc);
    std::string remote = peerEc ? std::string("unknown peer") : FormatEndpoint(peer);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      IoCounters& counters = CountersOfExecutor(*core_, socket.get_executor());
      std::make_shared<TlsHandshake>(core_, counters, tcp::socket(std::move(socket)), *tls_, std::move(remote), now)
          ->Run();
    } else {
      StartHttp1Session(core_, std::move(socket), std::move(remote), now);
    }
  }

  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<ssl::context> tls_;  // null: plain HTTP
  tcp::acceptor acceptor_;
  net::steady_timer pauseTimer_;
  std::chrono::milliseconds pause_{0};
  bool closing_ = false;              // on the acceptor's strand
  bool refusing_ = false;             // full since the last accept (counted once)
  std::atomic<bool> paused_{false};  // waiting for a connection to close
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable ended_;
  bool stopped_ = false;       // GUARDED_BY(mu_)
  bool shuttingDown_ = false;  // GUARDED_BY(mu_)
  Status acceptFailure_;       // GUARDED_BY(mu_)
};

// The endpoint to bind: an address as it stands, a host name resolved (an
// IPv4 address preferred, as most clients try it first), no host at all
// meaning every interface.
StatusOr<tcp::endpoint> ResolveListenAddress(const ListenAddress& address, const std::string& shown) {
  if (address.host.empty()) return tcp::endpoint(net::ip::address_v6::any(), address.port);
  error_code ec;
  net::ip::address ip = net::ip::make_address(address.host, ec);
  if (!ec) return tcp::endpoint(ip, address.port);
  net::io_context resolverContext;
  tcp::resolver resolver(resolverContext);
  auto results = resolver.resolve(address.host, std::to_string(address.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Status::Error("listen on " + shown + ": cannot resolve host " + address.host + ": " +
                         (ec ? ec.message() : std::string("no address")));
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

int64_t DefaultMaxConnections() {
  constexpr int64_t kFloor = 16;
  constexpr int64_t kCeiling = 1 << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kCeiling;
  return std::clamp(static_cast<int64_t>(limit.rlim_cur / 2), kFloor, kCeiling);
}

StatusOr<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Handler handler) {
  StatusOr<ListenAddress> address = ParseListenAddress(options.address);
  if (!address.ok()) return Status::Error("listen on " + options.address + ": " + address.status().message());

  std::shared_ptr<ssl::context> tls;
  if (!options.certFile.empty()) {
    auto context = MakeTlsContext(options.certFile, options.keyFile);
    if (!context.ok()) return context.status();
    tls = std::move(context.value());
  }

  StatusOr<tcp::endpoint> endpoint = ResolveListenAddress(*address, options.address);
  if (!endpoint.ok()) return endpoint.status();

  int threads = options.ioThreads;
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 2) threads = 2;
  auto core = std::make_shared<ServerCore>(std::move(handler), options, threads);

  auto server = std::make_unique<ServerImpl>(std::move(core), std::move(tls));
  if (Status s = server->Listen(*endpoint, options.address); !s.ok()) return s;
  server->Begin(threads);
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace quorvel::http
