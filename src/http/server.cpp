// The listener: binds the address, accepts connections (retrying temporary
// failures after a growing pause), performs the TLS handshake when serving
// HTTPS, and hands each connection to the HTTP/1 or HTTP/2 session its
// protocol calls for. Also the Server object that owns the I/O threads.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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
  TlsHandshake(std::shared_ptr<ServerCore> core, tcp::socket socket, ssl::context& context, std::string remote)
      : Connection(std::move(core)), stream_(beast::tcp_stream(std::move(socket)), context), remote_(std::move(remote)) {}

  void Run() {
    if (!Register()) return;
    auto self = std::static_pointer_cast<TlsHandshake>(shared_from_this());
    net::dispatch(stream_.get_executor(), [self] {
      self->stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) { self->OnHandshake(ec); });
    });
  }

  void Close() override {
    auto self = std::static_pointer_cast<TlsHandshake>(shared_from_this());
    net::post(stream_.get_executor(), [self] {
      self->closed_ = true;
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

 private:
  void OnHandshake(error_code ec) {
    if (closed_) return;
    if (ec) {
      log::Print("http: TLS handshake error from " + remote_ + ": " + ec.message());
      error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
      return;
    }
    if (SelectedProtocol(stream_.native_handle()) == "h2") {
      StartHttp2Session(core_, std::move(stream_), std::move(remote_));
    } else {
      StartHttp1Session(core_, std::move(stream_), std::move(remote_));
    }
  }

  TlsStream stream_;
  std::string remote_;
  bool closed_ = false;
};

class ServerImpl : public Server {
 public:
  ServerImpl(std::shared_ptr<ServerCore> core, std::shared_ptr<ssl::context> tls)
      : core_(std::move(core)),
        tls_(std::move(tls)),
        acceptor_(net::make_strand(*core_->contexts[0])),
        pauseTimer_(acceptor_.get_executor()) {
    for (auto& context : core_->contexts) work_.push_back(net::make_work_guard(*context));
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
      threads_.emplace_back([core = core_, context] { context->run(); });
    }
  }

  uint16_t Port() const override { return port_; }

  Status Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait(lock, [this] { return stopped_ || !acceptFailure_.ok(); });
    return acceptFailure_;
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    std::vector<std::shared_ptr<Connection>> open = core_->BeginStop();
    net::post(acceptor_.get_executor(), [this] {
      error_code ignored;
      pauseTimer_.cancel();
      acceptor_.close(ignored);
    });
    for (auto& connection : open) connection->Close();
    open.clear();
    for (auto& guard : work_) guard.reset();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    ended_.notify_all();
  }

 private:
  // ---- the accept loop, on the acceptor's strand ---------------------------

  void DoAccept() {
    // Each connection gets a strand of its own; the socket keeps the
    // strand's concrete type (see PlainStream).
    acceptor_.async_accept(net::make_strand(core_->NextContext()), [this](error_code ec, PlainStream socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(error_code ec, PlainStream socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;  // stopping
    if (ec) {
      if (IsTemporaryAcceptError(ec)) {
        pause_ = pause_.count() == 0 ? kFirstAcceptPause : std::min(pause_ * 2, kMaxAcceptPause);
        log::Print("http: accept error: " + ec.message() + "; retrying in " + std::to_string(pause_.count()) +
                   " ms");
        pauseTimer_.expires_after(pause_);
        pauseTimer_.async_wait([this](error_code waitEc) {
          if (!waitEc) DoAccept();
        });
        return;
      }
      log::Print("http: accept failed for good, no longer serving: " + ec.message());
      std::lock_guard<std::mutex> lock(mu_);
      acceptFailure_ = Status::Error("accept: " + ec.message());
      ended_.notify_all();
      return;
    }
    pause_ = std::chrono::milliseconds(0);
    error_code peerEc;
    tcp::endpoint peer = socket.remote_endpoint(peerEc);
    std::string remote = peerEc ? std::string("unknown peer") : FormatEndpoint(peer);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      std::make_shared<TlsHandshake>(core_, tcp::socket(std::move(socket)), *tls_, std::move(remote))->Run();
    } else {
      StartHttp1Session(core_, std::move(socket), std::move(remote));
    }
    DoAccept();
  }

  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<ssl::context> tls_;  // null: plain HTTP
  tcp::acceptor acceptor_;
  net::steady_timer pauseTimer_;
  std::chrono::milliseconds pause_{0};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable ended_;
  bool stopped_ = false;   // GUARDED_BY(mu_)
  Status acceptFailure_;   // GUARDED_BY(mu_)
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
  uint64_t limit = options.maxRequestBytes > 0 ? static_cast<uint64_t>(options.maxRequestBytes) : 0;
  auto core = std::make_shared<ServerCore>(std::move(handler), limit, threads);

  auto server = std::make_unique<ServerImpl>(std::move(core), std::move(tls));
  if (Status s = server->Listen(*endpoint, options.address); !s.ok()) return s;
  server->Begin(threads);
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace quorvel::http
