// The HTTP/1 session: one template for the plain and the TLS stream. Each
// asynchronous step is a Do/On pair running on the connection's strand; a
// fresh parser reads each message. The next request is read only after the
// previous reply is written, which answers pipelined requests in order.
#include "http/http1_session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include "http/header_names.hpp"
#include "log/log.hpp"

namespace quorvel::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// After a reply that ends the connection the unread rest of the request is
// drained for a while, so that closing does not reset the connection before
// the client has read the reply.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 64 * 1024 * 1024;

// A reply body up to this size is copied behind the head and written with
// it in one go.
constexpr size_t kCoalesceBytes = 16 * 1024;

// Builds our Request straight from Beast's parser: no per-field size limit
// (Beast's own message container refuses a value over 64 KiB by throwing),
// and no copy of the message afterwards.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  Request request;

 private:
  static std::string Text(beast::string_view s) { return std::string(s.data(), s.size()); }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request.method = Text(method);
    request.target = Text(target);
    request.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    request.headers.push_back(Header{Text(name), Text(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    // A declared length is only a hint: it has passed the limit, but the
    // limit may be off.
    constexpr uint64_t kMaxReserve = 16 * 1024 * 1024;
    if (length) request.body.reserve(static_cast<size_t>(std::min(*length, kMaxReserve)));
  }
  size_t on_body_impl(beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Header names and values may not carry line breaks into the reply.
std::string WithoutLineBreaks(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

template <class Stream>
class Http1Session : public Connection {
 public:
  Http1Session(std::shared_ptr<ServerCore> core, Stream stream, std::string remote)
      : Connection(std::move(core)),
        stream_(std::move(stream)),
        lingerTimer_(stream_.get_executor()),
        remote_(std::move(remote)) {}

  void Run() {
    if (!Register()) return;
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Http1Session::DoRead, Self()));
  }

  void Close() override {
    net::post(stream_.get_executor(), [self = Self()] { self->CloseSocket(); });
  }

 private:
  std::shared_ptr<Http1Session> Self() {
    return std::static_pointer_cast<Http1Session>(shared_from_this());
  }
  auto& Socket() { return beast::get_lowest_layer(stream_).socket(); }

  void DoRead() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The body limit is ours, applied once the header is known (Beast would
    // fail a too-long Content-Length while reading the header). Not
    // boost::none: this Beast compares a length with an empty optional as
    // greater, which would refuse every body.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    tooLarge_ = false;
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Http1Session::OnReadHeader, Self()));
  }

  void OnReadHeader(error_code ec, size_t) {
    if (ec) return ReadFailed(ec);
    const Request& request = parser_->request;
    version_ = static_cast<unsigned>(request.version);
    keepAlive_ = parser_->keep_alive();
    head_ = request.method == "HEAD";
    if (parser_->is_done()) return Dispatch();

    uint64_t limit = core_->maxRequestBytes;
    boost::optional<uint64_t> length = parser_->content_length();
    if (limit != 0 && length && *length > limit) {
      // Not read at all; the client may still be sending it, so this
      // connection ends after the reply.
      tooLarge_ = true;
      return Dispatch();
    }
    const std::string* expect = request.FirstHeader("Expect");
    if (expect != nullptr && version_ >= 11 && EqualsIgnoreCase(*expect, "100-continue")) return DoContinue();
    DoReadBody();
  }

  void DoContinue() {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue), [self = Self()](error_code ec, size_t) {
      if (ec) return self->Fail(ec, "write");
      self->DoReadBody();
    });
  }

  void DoReadBody() {
    if (core_->maxRequestBytes != 0) parser_->body_limit(core_->maxRequestBytes);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Http1Session::OnReadBody, Self()));
  }

  void OnReadBody(error_code ec, size_t) {
    if (ec == bhttp::error::body_limit) {
      // A chunked body grew past the limit: what was read is dropped.
      tooLarge_ = true;
      std::string().swap(parser_->request.body);
      return Dispatch();
    }
    if (ec) return ReadFailed(ec);
    Dispatch();
  }

  // A failed read: a malformed request is answered before closing; the
  // peer going away is not.
  void ReadFailed(error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || IsQuietError(ec)) {
      return CloseSocket();
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      keepAlive_ = false;
      head_ = false;
      version_ = 11;
      if (ec == bhttp::error::header_limit) {
        return OnResponse(TextResponse(431, "Request Header Fields Too Large\n"));
      }
      return OnResponse(TextResponse(400, "Bad Request\n"));
    }
    Fail(ec, "read");
  }

  void Dispatch() {
    Request request = std::move(parser_->request);
    request.chunked = parser_->chunked();
    request.bodyTooLarge = tooLarge_;
    if (tooLarge_) request.body.clear();
    request.remote = remote_;

    if (std::optional<Response> answer = Route(request)) return OnResponse(std::move(*answer));
    // Nothing follows the call here, so an answer the handler gives at once
    // may be written at once.
    auto self = Self();
    CallHandlerDeliveringInline(core_, stream_.get_executor(),
                                [self](Response response) { self->OnResponse(std::move(response)); },
                                std::move(request));
  }

  // Runs on the strand once the answer is there.
  void OnResponse(Response response) {
    if (closed_) return;  // the connection went away meanwhile
    bool close = !keepAlive_ || tooLarge_;

    auto status = static_cast<unsigned>(response.status);
    beast::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
    std::string head = "HTTP/1." + std::to_string(version_ >= 11 ? 1 : 0) + " " + std::to_string(status) + " " +
                       std::string(reason.data(), reason.size()) + "\r\n";
    bool hasDate = false;
    for (Header& header : response.headers) {
      // Framing is ours alone.
      if (EqualsIgnoreCase(header.name, "Content-Length") || EqualsIgnoreCase(header.name, "Transfer-Encoding") ||
          EqualsIgnoreCase(header.name, "Connection")) {
        continue;
      }
      hasDate = hasDate || EqualsIgnoreCase(header.name, "Date");
      head += WithoutLineBreaks(std::move(header.name)) + ": " + WithoutLineBreaks(std::move(header.value)) + "\r\n";
    }
    if (!hasDate) head += "Date: " + HttpDate() + "\r\n";
    // Every reply has a length (0 included), so that keep-alive works for
    // each; a HEAD reply states the length its body would have.
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close && version_ >= 11) head += "Connection: close\r\n";
    if (!close && version_ < 11) head += "Connection: keep-alive\r\n";
    head += "\r\n";

    responseHead_ = std::move(head);
    responseBody_ = head_ ? std::string() : std::move(response.body);
    if (responseBody_.size() <= kCoalesceBytes) {
      responseHead_ += responseBody_;
      responseBody_.clear();
    }
    // Head and body go out as two writes of one buffer each, never as one
    // write of a two-buffer sequence: over TLS Beast's flat_stream answers a
    // sequence whose first buffer is empty and whose second is large with a
    // zero-byte write, which ends asio's composed write early, leaving the
    // body unsent.
    net::async_write(stream_, net::buffer(responseHead_), [self = Self(), close](error_code ec, size_t) {
      if (ec) return self->OnWrite(close, ec);
      if (self->responseBody_.empty()) return self->OnWrite(close, ec);
      net::async_write(self->stream_, net::buffer(self->responseBody_),
                       [self, close](error_code bodyEc, size_t) { self->OnWrite(close, bodyEc); });
    });
  }

  void OnWrite(bool close, error_code ec) {
    std::string().swap(responseHead_);
    std::string().swap(responseBody_);
    if (ec) return Fail(ec, "write");
    if (close) return DoLingeringClose();
    DoRead();
  }

  void DoLingeringClose() {
    error_code ignored;
    Socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    lingerTimer_.expires_after(kLingerTime);
    lingerTimer_.async_wait([self = Self()](error_code ec) {
      if (!ec) self->CloseSocket();
    });
    DoDrain();
  }

  void DoDrain() {
    Socket().async_read_some(net::buffer(drain_), beast::bind_front_handler(&Http1Session::OnDrain, Self()));
  }

  void OnDrain(error_code ec, size_t n) {
    drained_ += n;
    if (ec || drained_ > kLingerBytes) return CloseSocket();
    DoDrain();
  }

  void Fail(error_code ec, const char* what) {
    if (!closed_ && !IsQuietError(ec)) {
      log::Print(std::string("http: ") + what + " error on connection from " + remote_ + ": " + ec.message());
    }
    CloseSocket();
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    lingerTimer_.cancel();
    error_code ignored;
    Socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  net::steady_timer lingerTimer_;
  std::string responseHead_;
  std::string responseBody_;
  std::array<char, 16384> drain_{};
  size_t drained_ = 0;
  std::string remote_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool tooLarge_ = false;
  bool closed_ = false;
};

template <class Stream>
void Start(std::shared_ptr<ServerCore> core, Stream stream, std::string remote) {
  auto session = std::make_shared<Http1Session<Stream>>(std::move(core), std::move(stream), std::move(remote));
  session->Run();
}

}  // namespace

void StartHttp1Session(std::shared_ptr<ServerCore> core, PlainStream stream, std::string remote) {
  Start(std::move(core), std::move(stream), std::move(remote));
}

void StartHttp1Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote) {
  Start(std::move(core), std::move(stream), std::move(remote));
}

}  // namespace quorvel::http
