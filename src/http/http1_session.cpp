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
//
// Every wait on the client has a deadline (the request head, a stalled
// body, an idle kept-alive connection, a reply not read, the lingering
// close), kept as a time stamp that the steps update as they go; one timer
// per connection checks it when it fires and re-arms itself, never sooner
// than the shortest time-out from its last firing. So the request path
// reads the clock a few times and never touches the timer.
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
#include "http/request_parser.hpp"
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

// A request answered by the early check before its body was read keeps its
// connection when the body has a length up to this, and is read and dropped.
constexpr uint64_t kEarlyDrainBytes = 64 * 1024;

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

  // What the connection waits for; each wait on the client has its deadline.
  enum class Phase {
    kIdle,     // the first byte of the next request (keepAliveTimeout)
    kHead,     // the rest of a request head (headerTimeout from its start)
    kBody,     // more of a request body (bodyTimeout from the last byte)
    kHandler,  // the handler's answer (no deadline)
    kWrite,    // the client to take more of the reply (writeTimeout from the last progress)
    kLinger,   // the client to close after the last reply (kLingerTime)
  };

 public:
  Http1Session(std::shared_ptr<ServerCore> core, Stream stream, std::string remote, Clock::time_point accepted)
      : Connection(core, CountersOfExecutor(*core, stream.get_executor())),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)),
        headStart_(accepted) {}


  void Run() {
    if (!Register()) return;
    Track(counters_.http1);
    if constexpr (kPlain) {
      // Writes try the socket at once and fall back to waiting only when it
      // is full (see Send).
      error_code ignored;
      stream_.non_blocking(true, ignored);
    }
    net::dispatch(stream_.get_executor(), [self = Self()] {
      self->Guard("start", [&] {
        // The first request's head is due headerTimeout after accept (or
        // the end of the TLS handshake), whether or not a byte came.
        self->StartMessage();
        self->Enter(Phase::kHead, self->headStart_);
        self->Parse();
      });
    });
  }

  void Close() override {
    net::post(stream_.get_executor(), [self = Self()] { self->CloseSocket(); });
  }

  void Drain() override {
    net::post(stream_.get_executor(), [self = Self()] {
      self->Guard("drain", [&] {
        self->draining_ = true;
        // Nothing received whole yet: nothing to finish. Otherwise the reply
        // says "close" (unless already on its way) and the connection ends
        // after it (see OnWrite).
        if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHead) return self->CloseSocket();
        self->keepAlive_ = false;
      });
    });
  }

  void Shed() override {
    net::post(stream_.get_executor(), [self = Self()] {
      self->Guard("shed", [&] {
        if (self->closed_) return;
        if (self->phase_ == Phase::kHandler) return self->KeepAfterShed();
        Count(self->core_->connectionsShed);
        LogThrottled("http: closed connection from " + self->remote_ + " to make room: " +
                     std::to_string(self->core_->maxConnections) + " connections open");
        self->CloseSocket();
      });
    });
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

  // Runs a step; an exception escaping it closes this connection only.
  template <class Fn>
  void Guard(const char* what, Fn&& fn) {
    Guarded(counters_, remote_, what, std::forward<Fn>(fn), [this] { CloseSocket(); });
  }

  // ---- deadlines ---------------------------------------------------------------

  // Moves to `phase`, which began at `at`, and makes sure the timer fires
  // no later than its deadline.
  void Enter(Phase phase, Clock::time_point at) {
    phase_ = phase;
    switch (phase) {
      case Phase::kIdle: idleStart_ = at; break;
      case Phase::kHead: headStart_ = at; break;
      case Phase::kBody: lastRead_ = at; break;
      case Phase::kWrite: lastWrite_ = at; break;
      case Phase::kLinger: lingerStart_ = at; break;
      case Phase::kHandler: break;
    }
    SetWaitingSince(phase == Phase::kHandler ? kBusy : ToMillis(at));
    std::optional<Clock::time_point> deadline = Deadline();
    if (deadline && !(timerArmed_ && timerExpiry_ <= *deadline)) ArmTimer(*deadline);
  }

  std::optional<Clock::time_point> Deadline() const {
    auto after = [](Clock::time_point from, Clock::duration timeout) -> std::optional<Clock::time_point> {
      if (timeout == Clock::duration::zero()) return std::nullopt;
      return from + timeout;
    };
    switch (phase_) {
      case Phase::kIdle: return after(idleStart_, core_->keepAliveTimeout);
      case Phase::kHead: return after(headStart_, core_->headerTimeout);
      case Phase::kBody: return after(lastRead_, core_->bodyTimeout);
      case Phase::kWrite: return after(lastWrite_, core_->writeTimeout);
      case Phase::kLinger: return lingerStart_ + kLingerTime;
      case Phase::kHandler: return std::nullopt;
    }
    return std::nullopt;
  }

  // The shortest time-out in force: the timer never waits longer, so that a
  // phase entered later (whose deadline is at least this far off) finds it
  // armed early enough without re-arming it.
  Clock::duration Tick() const {
    Clock::duration tick = Clock::duration::zero();
    for (Clock::duration t : {core_->headerTimeout, core_->bodyTimeout, core_->keepAliveTimeout, core_->writeTimeout}) {
      if (t != Clock::duration::zero() && (tick == Clock::duration::zero() || t < tick)) tick = t;
    }
    return tick;
  }

  void ArmTimer(Clock::time_point at) {
    timerArmed_ = true;
    timerExpiry_ = at;
    uint64_t generation = ++timerGeneration_;
    timer_.expires_at(at);  // cancels a wait in progress, whose handler sees an old generation
    timer_.async_wait([self = Self(), generation](error_code) {
      self->Guard("timer", [&] { self->OnTimer(generation); });
    });
  }

  void OnTimer(uint64_t generation) {
    if (generation != timerGeneration_ || closed_) return;
    timerArmed_ = false;
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> deadline = Deadline();
    if (deadline && now >= *deadline) return TimedOut();
    Clock::duration tick = Tick();
    if (tick == Clock::duration::zero() && !deadline) return;
    Clock::time_point next = tick == Clock::duration::zero() ? *deadline : now + tick;
    if (deadline && *deadline < next) next = *deadline;
    ArmTimer(next);
  }

  void TimedOut() {
    auto seconds = [](Clock::duration d) { return FormatSeconds(d); };
    auto closing = [&](const std::string& why) {
      Count(counters_.timeoutsClosed);
      LogThrottled("http: closed connection from " + remote_ + ": " + why);
    };
    switch (phase_) {
      case Phase::kIdle: Count(counters_.idleClosed); break;  // ordinary: no line
      case Phase::kLinger: break;
      case Phase::kHead: closing("no complete request head within " + seconds(core_->headerTimeout) + " s"); break;
      case Phase::kBody: closing("request body stalled for " + seconds(core_->bodyTimeout) + " s"); break;
      case Phase::kWrite: closing("reply not read for " + seconds(core_->writeTimeout) + " s"); break;
      case Phase::kHandler: return;
    }
    CloseSocket();
  }

  // ---- reading a request -----------------------------------------------------

  // Starts the next request: from what is buffered (pipelined) or the socket.
  void DoRead() {
    if (closed_) return;
    if (draining_) return CloseSocket();  // the last answer is out
    NextRequest();
    Parse();
  }

  void NextRequest() {
    StartMessage();
    Clock::time_point now = Clock::now();
    Enter(buffer_.size() != 0 ? Phase::kHead : Phase::kIdle, now);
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
    mustClose_ = false;
    routeAnswer_.reset();
    earlyAnswer_.reset();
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
      self->Guard("read", [&] { self->OnReadSome(ec, n); });
    });
  }

  void OnReadSome(error_code ec, size_t n) {
    buffer_.commit(n);
    if (closed_) return;
    Count(counters_.bytesIn, n);
    if (n != 0) {
      if (phase_ == Phase::kIdle) {
        Enter(Phase::kHead, Clock::now());
      } else if (phase_ == Phase::kBody) {
        lastRead_ = Clock::now();
        SetWaitingSince(ToMillis(lastRead_));
      }
    }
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
    keepAlive_ = parser_->keep_alive() && !draining_;
    head_ = request_.method == "HEAD";
    if (request_.remote != remote_) request_.remote = remote_;
    request_.tls = !kPlain;
    routeAnswer_ = Route(request_);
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
    if (!routeAnswer_ && core_->earlyCheck) {
      earlyAnswer_ = RunEarlyCheck(*core_, request_);
      if (earlyAnswer_) {
        if (parser_->ExpectsContinue() || !length || *length > kEarlyDrainBytes) {
          // The client may not send the body (it awaits "100 Continue",
          // which is not coming) or it is long: answered now, and the
          // connection ends after the answer.
          mustClose_ = true;
          return Dispatch();
        }
        parser_->DiscardBody();
      }
    }
    if (parser_->ExpectsContinue() && version_ >= 11) {
      DoContinue();
      return false;
    }
    Enter(Phase::kBody, Clock::now());
    return true;
  }

  void DoContinue() {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Enter(Phase::kWrite, Clock::now());
    net::async_write(stream_, net::buffer(kContinue), [self = Self()](error_code ec, size_t n) {
      self->Guard("write", [&] {
        Count(self->counters_.bytesOut, n);
        if (ec) return self->Fail(ec, "write");
        if (self->closed_) return;
        self->Enter(Phase::kBody, Clock::now());
        self->Parse();
      });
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

    // A reply written before this returns does not start the next request
    // from inside (OnWrite): the handler may answer before it returns and
    // still look at the request afterwards, so the next request is not
    // parsed into it before the call has returned, and pipelined requests
    // are taken in Parse's loop rather than ever deeper in the stack.
    readNext_ = false;
    dispatching_ = true;
    Enter(Phase::kHandler, Clock::time_point());
    if (earlyAnswer_) {
      Response answer = std::move(*earlyAnswer_);
      earlyAnswer_.reset();
      OnResponse(std::move(answer));
    } else if (routeAnswer_) {
      Response answer = std::move(*routeAnswer_);
      routeAnswer_.reset();
      OnResponse(std::move(answer));
    } else {
      auto self = Self();
      CallHandlerDeliveringInline(
          core_, stream_.get_executor(),
          [self](Response response) { self->Guard("reply", [&] { self->OnResponse(std::move(response)); }); },
          std::move(request));
    }
    dispatching_ = false;
    if (!readNext_ || closed_) return false;
    readNext_ = false;
    NextRequest();
    return true;
  }

  // ---- writing the reply -----------------------------------------------------

  // Runs on the strand once the answer is there.
  void OnResponse(Response response) {
    if (closed_) return;  // the connection went away meanwhile
    closeAfterWrite_ = !keepAlive_ || tooLarge_ || mustClose_ || draining_;
    if (out_.capacity() == 0) out_.reserve(1024);
    BuildHead(out_, response, version_, closeAfterWrite_);
    outBody_.clear();
    if (!head_) {
      if (response.body.size() <= kCoalesceBytes) {
        out_.append(response.body);
      } else {
        outBody_ = std::move(response.body);
      }
    }
    Send();
  }

  void Send() {
    Enter(Phase::kWrite, Clock::now());
    written_ = 0;
    if constexpr (kPlain) {
      // Most replies fit the socket's send buffer: one non-blocking send,
      // head and body gathered, and done.
      std::array<net::const_buffer, 2> buffers{net::buffer(out_), net::buffer(outBody_)};
      error_code ec;
      size_t sent = stream_.write_some(buffers, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
      Count(counters_.bytesOut, sent);
      written_ = sent;
      if (ec || written_ == out_.size() + outBody_.size()) return OnWrite(ec);
    }
    WriteMore();
  }

  // Writes the rest of the reply a piece at a time, so that each piece the
  // client takes counts as progress.
  void WriteMore() {
    net::const_buffer head = written_ < out_.size() ? net::buffer(out_) + written_ : net::const_buffer();
    net::const_buffer body =
        net::buffer(outBody_) + (written_ > out_.size() ? written_ - out_.size() : 0);
    auto done = [self = Self()](error_code ec, size_t n) {
      self->Guard("write", [&] { self->OnWriteSome(ec, n); });
    };
    if constexpr (kPlain) {
      stream_.async_write_some(std::array<net::const_buffer, 2>{head, body}, std::move(done));
    } else {
      // One buffer at a time, never a sequence: over TLS Beast's
      // flat_stream answers a sequence whose first buffer is empty and whose
      // second is large with a zero-byte write.
      stream_.async_write_some(head.size() != 0 ? head : body, std::move(done));
    }
  }

  void OnWriteSome(error_code ec, size_t n) {
    Count(counters_.bytesOut, n);
    written_ += n;
    if (ec || written_ == out_.size() + outBody_.size()) return OnWrite(ec);
    if (closed_) return;
    lastWrite_ = Clock::now();
    SetWaitingSince(ToMillis(lastWrite_));
    WriteMore();
  }

  void OnWrite(error_code ec) {
    if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
    std::string().swap(outBody_);
    if (ec) return Fail(ec, "write");
    if (closed_) return;
    if (closeAfterWrite_ || draining_) return DoLingeringClose();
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
    Enter(Phase::kLinger, Clock::now());
    DoDrain();
  }

  void DoDrain() {
    Socket().async_read_some(net::buffer(drain_), [self = Self()](error_code ec, size_t n) {
      self->Guard("read", [&] { self->OnDrain(ec, n); });
    });
  }

  void OnDrain(error_code ec, size_t n) {
    drained_ += n;
    Count(counters_.bytesIn, n);
    if (ec || drained_ > kLingerBytes) return CloseSocket();
    DoDrain();
  }

  void Fail(error_code ec, const char* what) {
    if (!closed_ && !IsQuietError(ec)) {
      LogThrottled(std::string("http: ") + what + " error on connection from " + remote_ + ": " + ec.message());
    }
    CloseSocket();
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    ++timerGeneration_;
    timerArmed_ = false;
    timer_.cancel();
    error_code ignored;
    Socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
    Untrack();
    Unregister();
  }


  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  Request request_;
  std::optional<RequestParser> parser_;
  std::optional<Response> routeAnswer_;  // a redirect or 400, given once the body is read
  std::optional<Response> earlyAnswer_;  // the early check's answer
  std::string out_;      // the reply head, and a small body behind it
  std::string outBody_;  // a larger body, written after the head
  size_t written_ = 0;   // of out_ and outBody_, in that order
  std::array<char, 4096> drain_{};
  size_t drained_ = 0;
  std::string remote_;

  Phase phase_ = Phase::kHead;
  Clock::time_point idleStart_;
  Clock::time_point headStart_;
  Clock::time_point lastRead_;
  Clock::time_point lastWrite_;
  Clock::time_point lingerStart_;
  Clock::time_point timerExpiry_;
  uint64_t timerGeneration_ = 0;
  bool timerArmed_ = false;

  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool tooLarge_ = false;
  bool mustClose_ = false;        // the early check answered before the body
  bool closeAfterWrite_ = false;  // the reply being written ends the connection
  bool inBody_ = false;
  bool dispatching_ = false;
  bool readNext_ = false;
  bool draining_ = false;  // Server::Shutdown: this is the last reply
  bool closed_ = false;
};

template <class Stream>
void Start(std::shared_ptr<ServerCore> core, Stream stream, std::string remote, Clock::time_point start) {
  auto session =
      std::make_shared<Http1Session<Stream>>(std::move(core), std::move(stream), std::move(remote), start);
  session->Run();
}

}  // namespace

void StartHttp1Session(std::shared_ptr<ServerCore> core, PlainStream stream, std::string remote,
                       Clock::time_point start) {
  Start(std::move(core), std::move(stream), std::move(remote), start);
}

void StartHttp1Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote,
                       Clock::time_point start) {
  Start(std::move(core), std::move(stream), std::move(remote), start);
}

}  // namespace quorvel::http
