// The HTTP/1 session: one template for the plain and the TLS stream, every
// step on the connection's strand. Beast's basic_parser is fed from the
// session's own buffer, so a request that arrived whole costs one socket
// read and no trip through the executor's queue; its fields are copied into
// a Request kept across the connection's requests, whose strings keep their
// capacity. The reply head is built into a buffer kept as well, and on a
// plain socket written at once with a non-blocking send; only what the
// socket does not take goes the asynchronous way. The next request is
// parsed only after the previous reply is written, which answers pipelined
// requests in order.
#include "http/http1_session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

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

// Socket reads ask for at least this much room (and at most kMaxRead).
constexpr size_t kMinRead = 4096;
constexpr size_t kMaxRead = 64 * 1024;

// Buffers kept across requests are let go once a request or reply has
// grown them past this, so that one large message does not pin its memory
// for the rest of the connection.
constexpr size_t kKeepCapacity = 64 * 1024;

// Copies the request line and fields straight into a Request (no per-field
// size limit: Beast's own message container refuses a value over 64 KiB by
// throwing). The Request is the session's and outlives the parser; header
// entries are overwritten in place, so their strings keep their capacity
// from one request to the next.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  // The request carries "Expect: 100-continue".
  bool ExpectsContinue() const { return expectsContinue_; }

 private:
  static void Assign(std::string& to, beast::string_view from) { to.assign(from.data(), from.size()); }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    Assign(request_.method, method);
    Assign(request_.target, target);
    request_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value, error_code&) override {
    if (field == bhttp::field::expect && !sawExpect_) {
      // The first Expect header decides, as Request::FirstHeader would.
      sawExpect_ = true;
      expectsContinue_ = EqualsIgnoreCase(std::string_view(value.data(), value.size()), "100-continue");
    }
    std::vector<Header>& headers = request_.headers;
    if (fields_ < headers.size()) {
      Assign(headers[fields_].name, name);
      Assign(headers[fields_].value, value);
    } else {
      headers.push_back(Header{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    ++fields_;
  }
  void on_header_impl(error_code&) override { request_.headers.resize(fields_); }
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    // A declared length is only a hint: it has passed the limit, but the
    // limit may be off.
    constexpr uint64_t kMaxReserve = 16 * 1024 * 1024;
    if (length) request_.body.reserve(static_cast<size_t>(std::min(*length, kMaxReserve)));
  }
  size_t on_body_impl(beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  size_t fields_ = 0;
  bool sawExpect_ = false;
  bool expectsContinue_ = false;
};

// Writes the reply head into memory sized beforehand: no capacity check or
// call per piece.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : at_(at) {}
  char* end() const { return at_; }

  void Put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void Put(char c) { *at_++ = c; }
  // Header names and values may not carry line breaks into the reply.
  void PutWithoutLineBreaks(std::string_view text) {
    char* from = at_;
    Put(text);
    if (std::memchr(from, '\r', text.size()) == nullptr && std::memchr(from, '\n', text.size()) == nullptr) return;
    std::replace_if(from, at_, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  void PutDecimal(uint64_t value) {
    char digits[20];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
      *--p = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    Put(std::string_view(p, static_cast<size_t>(end - p)));
  }

 private:
  char* at_;
};

// Framing headers are the layer's alone.
bool IsFramingHeader(std::string_view name) {
  switch (name.size()) {
    case 10: return EqualsIgnoreCase(name, "Connection");
    case 14: return EqualsIgnoreCase(name, "Content-Length");
    case 17: return EqualsIgnoreCase(name, "Transfer-Encoding");
    default: return false;
  }
}

// The head of the reply to `response`, into `out` (replacing what it held).
void BuildHead(std::string& out, const Response& response, unsigned version, bool close) {
  using namespace std::string_view_literals;
  auto status = static_cast<unsigned>(response.status);
  beast::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  const std::string& date = HttpDate();
  // Every fixed piece below, with room to spare; the headers on top.
  size_t room = 160 + reason.size() + date.size();
  for (const Header& header : response.headers) room += header.name.size() + header.value.size() + 4;
  out.resize(room);

  HeadWriter w(out.data());
  w.Put(version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  w.PutDecimal(status);
  w.Put(' ');
  w.Put(std::string_view(reason.data(), reason.size()));
  w.Put("\r\n"sv);
  bool hasDate = false;
  for (const Header& header : response.headers) {
    if (IsFramingHeader(header.name)) continue;
    hasDate = hasDate || (header.name.size() == 4 && EqualsIgnoreCase(header.name, "Date"));
    w.PutWithoutLineBreaks(header.name);
    w.Put(": "sv);
    w.PutWithoutLineBreaks(header.value);
    w.Put("\r\n"sv);
  }
  if (!hasDate) {
    w.Put("Date: "sv);
    w.Put(date);
    w.Put("\r\n"sv);
  }
  // Every reply has a length (0 included), so that keep-alive works for
  // each; a HEAD reply states the length its body would have.
  w.Put("Content-Length: "sv);
  w.PutDecimal(response.body.size());
  w.Put("\r\n"sv);
  if (close && version >= 11) w.Put("Connection: close\r\n"sv);
  if (!close && version < 11) w.Put("Connection: keep-alive\r\n"sv);
  w.Put("\r\n"sv);
  out.resize(static_cast<size_t>(w.end() - out.data()));
}

template <class Stream>
class Http1Session : public Connection {
  static constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;

 public:
  Http1Session(std::shared_ptr<ServerCore> core, Stream stream, std::string remote)
      : Connection(std::move(core)),
        stream_(std::move(stream)),
        lingerTimer_(stream_.get_executor()),
        remote_(std::move(remote)) {}

  void Run() {
    if (!Register()) return;
    if constexpr (kPlain) {
      // Writes try the socket at once and fall back to waiting only when it
      // is full (see Send).
      error_code ignored;
      stream_.non_blocking(true, ignored);
    }
    net::dispatch(stream_.get_executor(), [self = Self()] { self->DoRead(); });
  }

  void Close() override {
    net::post(stream_.get_executor(), [self = Self()] { self->CloseSocket(); });
  }

 private:
  std::shared_ptr<Http1Session> Self() {
    return std::static_pointer_cast<Http1Session>(shared_from_this());
  }
  auto& Socket() {
    if constexpr (kPlain) {
      return stream_;
    } else {
      return beast::get_lowest_layer(stream_).socket();
    }
  }

  // ---- reading a request -----------------------------------------------------

  // Starts the next request: from what is buffered (pipelined) or the socket.
  void DoRead() {
    if (closed_) return;
    StartMessage();
    Parse();
  }

  void StartMessage() {
    parser_.emplace(request_);
    parser_->header_limit(kMaxHeaderBytes);
    // The body limit is ours, applied once the header is known (Beast would
    // fail a too-long Content-Length while reading the header). Not
    // boost::none: this Beast compares a length with an empty optional as
    // greater, which would refuse every body.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    inBody_ = false;
    tooLarge_ = false;
    request_.body.clear();
    if (request_.body.capacity() > kKeepCapacity) std::string().swap(request_.body);
    request_.bodyTooLarge = false;
    request_.chunked = false;
  }

  // Feeds the buffer to the parser until the request is complete (then
  // dispatches it, and goes on with the next one if its reply went out at
  // once), or more bytes are needed (then reads them), or something else
  // must happen first.
  void Parse() {
    while (!closed_) {
      size_t used = 0;
      error_code ec = bhttp::error::need_more;
      if (buffer_.size() != 0) {
        used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
      }
      if (ec == bhttp::error::body_limit) {
        // A chunked body grew past the limit: what was read is dropped.
        tooLarge_ = true;
        if (!Dispatch()) return;
        continue;
      }
      if (ec && ec != bhttp::error::need_more) return ReadFailed(ec);
      if (!inBody_ && parser_->is_header_done()) {
        inBody_ = true;
        if (!OnHeader()) return;
        continue;
      }
      if (inBody_ && parser_->is_done()) {
        if (!Dispatch()) return;
        continue;
      }
      if (ec != bhttp::error::need_more && used != 0) continue;
      return DoReadSome();
    }
  }

  void DoReadSome() {
    size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kMinRead, kMaxRead);
    stream_.async_read_some(buffer_.prepare(room), [self = Self()](error_code ec, size_t n) {
      self->OnReadSome(ec, n);
    });
  }

  void OnReadSome(error_code ec, size_t n) {
    buffer_.commit(n);
    if (closed_) return;
    if (ec == net::error::eof) {
      if (!parser_->got_some()) return ReadFailed(bhttp::error::end_of_stream);
      error_code eofEc;
      parser_->put_eof(eofEc);
      if (eofEc) return ReadFailed(eofEc);
      ec = {};
    }
    if (ec) return ReadFailed(ec);
    Parse();
  }

  // The header is complete. Returns true when parsing is to go on with the
  // body, false when something else takes over.
  bool OnHeader() {
    version_ = static_cast<unsigned>(request_.version);
    keepAlive_ = parser_->keep_alive();
    head_ = request_.method == "HEAD";
    if (parser_->is_done()) return Dispatch();

    uint64_t limit = core_->maxRequestBytes;
    boost::optional<uint64_t> length = parser_->content_length();
    if (limit != 0 && length && *length > limit) {
      // Not read at all; the client may still be sending it, so this
      // connection ends after the reply.
      tooLarge_ = true;
      return Dispatch();
    }
    if (limit != 0) parser_->body_limit(limit);
    if (parser_->ExpectsContinue() && version_ >= 11) {
      DoContinue();
      return false;
    }
    return true;
  }

  void DoContinue() {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue), [self = Self()](error_code ec, size_t) {
      if (ec) return self->Fail(ec, "write");
      self->Parse();
    });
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

  // ---- handing the request on ------------------------------------------------

  // Returns true when the reply has been written meanwhile and the next
  // request may be parsed now (Parse goes on with it).
  bool Dispatch() {
    Request& request = request_;
    request.chunked = parser_->chunked();
    request.bodyTooLarge = tooLarge_;
    if (tooLarge_) std::string().swap(request.body);
    if (request.remote != remote_) request.remote = remote_;
    request.tls = !kPlain;

    // A reply written before this returns does not start the next request
    // from inside (OnWrite): the handler may answer before it returns and
    // still look at the request afterwards, so the next request is not
    // parsed into it before the call has returned, and pipelined requests
    // are taken in Parse's loop rather than ever deeper in the stack.
    readNext_ = false;
    dispatching_ = true;
    if (std::optional<Response> answer = Route(request)) {
      OnResponse(std::move(*answer));
    } else {
      auto self = Self();
      CallHandlerDeliveringInline(core_, stream_.get_executor(),
                                  [self](Response response) { self->OnResponse(std::move(response)); },
                                  std::move(request));
    }
    dispatching_ = false;
    if (!readNext_ || closed_) return false;
    readNext_ = false;
    StartMessage();
    return true;
  }

  // ---- writing the reply -----------------------------------------------------

  // Runs on the strand once the answer is there.
  void OnResponse(Response response) {
    if (closed_) return;  // the connection went away meanwhile
    bool close = !keepAlive_ || tooLarge_;
    if (out_.capacity() == 0) out_.reserve(1024);
    BuildHead(out_, response, version_, close);
    outBody_.clear();
    if (!head_) {
      if (response.body.size() <= kCoalesceBytes) {
        out_.append(response.body);
      } else {
        outBody_ = std::move(response.body);
      }
    }
    Send(close);
  }

  void Send(bool close) {
    if constexpr (kPlain) {
      // Most replies fit the socket's send buffer: one non-blocking send,
      // head and body gathered, and done.
      std::array<net::const_buffer, 2> buffers{net::buffer(out_), net::buffer(outBody_)};
      size_t total = out_.size() + outBody_.size();
      error_code ec;
      size_t sent = stream_.write_some(buffers, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
      if (ec || sent == total) return OnWrite(close, ec);
      if (sent < out_.size()) {
        buffers[0] = net::buffer(out_) + sent;
      } else {
        buffers[0] = net::const_buffer();
        buffers[1] = net::buffer(outBody_) + (sent - out_.size());
      }
      net::async_write(stream_, buffers,
                       [self = Self(), close](error_code writeEc, size_t) { self->OnWrite(close, writeEc); });
    } else {
      // Head and body go out as two writes of one buffer each, never as one
      // write of a two-buffer sequence: over TLS Beast's flat_stream answers
      // a sequence whose first buffer is empty and whose second is large
      // with a zero-byte write, which ends asio's composed write early,
      // leaving the body unsent.
      net::async_write(stream_, net::buffer(out_), [self = Self(), close](error_code ec, size_t) {
        if (ec || self->outBody_.empty()) return self->OnWrite(close, ec);
        net::async_write(self->stream_, net::buffer(self->outBody_),
                         [self, close](error_code bodyEc, size_t) { self->OnWrite(close, bodyEc); });
      });
    }
  }

  void OnWrite(bool close, error_code ec) {
    if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
    std::string().swap(outBody_);
    if (ec) return Fail(ec, "write");
    if (close) return DoLingeringClose();
    if (dispatching_) {  // Dispatch goes on with the next request
      readNext_ = true;
      return;
    }
    DoRead();
  }

  // ---- closing -----------------------------------------------------------------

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
    Socket().async_read_some(net::buffer(drain_), [self = Self()](error_code ec, size_t n) { self->OnDrain(ec, n); });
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
  Request request_;
  std::optional<RequestParser> parser_;
  net::steady_timer lingerTimer_;
  std::string out_;      // the reply head, and a small body behind it
  std::string outBody_;  // a larger body, written after the head
  std::array<char, 16384> drain_{};
  size_t drained_ = 0;
  std::string remote_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool tooLarge_ = false;
  bool inBody_ = false;
  bool dispatching_ = false;
  bool readNext_ = false;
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
