// The HTTP/2 session: an nghttp2 server session fed from the TLS stream with
// nghttp2_session_mem_recv and drained into it with nghttp2_session_mem_send.
// nghttp2 does the framing, HPACK, flow control and protocol checks; this
// file turns streams into Requests and Responses into frames. Everything
// runs on the connection's strand; one read and one write are in flight at
// most.
//
// What one client may hold is bounded: the streams open at once
// (http2MaxStreams), the request body bytes its unfinished uploads hold
// together (http2BodyBudget; an upload that would pass it is refused with
// REFUSED_STREAM, which clients retry), and time: one timer per connection
// looks at every stream when it fires and resets those whose upload stalled
// or whose answer the client does not take (a window left at zero), closes
// the connection when it has been idle or its socket took no bytes for too
// long, and re-arms itself no later than the next deadline.
#include "http/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "http/header_names.hpp"
#include "log/log.hpp"

namespace quorvel::http {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

constexpr size_t kWriteChunk = 64 * 1024;
constexpr int32_t kStreamWindow = 1024 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;

struct StreamState {
  int32_t id = 0;
  Request request;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool headersDone = false;
  bool dispatched = false;  // complete: handed to the handler or answered by the layer
  bool inHandler = false;   // the handler has it and has not answered
  bool tooLarge = false;
  bool discard = false;     // the upload is dropped as it arrives (answered early)
  bool head = false;
  std::optional<Response> earlyAnswer;  // a redirect, 400 or the early check's answer
  std::string responseBody;
  size_t responseSent = 0;
  bool responding = false;  // a response body is being sent
  Clock::time_point started;
  Clock::time_point lastProgress;  // of its upload, or of its answer's body
};

// Headers that belong to one HTTP/1 connection and must not be sent over
// HTTP/2, and those this layer writes itself.
bool SkipInResponse(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "content-length";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class Http2Session : public Connection {
 public:
  Http2Session(std::shared_ptr<ServerCore> core, IoCounters& counters, TlsStream stream, std::string remote,
               Clock::time_point start)
      : Connection(std::move(core), counters),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)),
        lastActivity_(start) {}

  ~Http2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Run() {
    if (!Register()) return;
    Track(counters_.http2);
    SetWaitingSince(ToMillis(lastActivity_));
    net::dispatch(stream_.get_executor(), [self = Self()] { self->Guard("start", [&] { self->Begin(); }); });
  }

  void Close() override {
    net::post(stream_.get_executor(), [self = Self()] { self->CloseSocket(); });
  }

  void Drain() override {
    net::post(stream_.get_executor(), [self = Self()] {
      self->Guard("drain", [&] {
        if (self->closed_ || self->session_ == nullptr) return;
        // The streams already received go on; no new one is taken. Once
        // they are done nghttp2 wants neither to read nor to write, and
        // DoWrite closes the connection.
        nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR, nullptr, 0);
        self->DoWrite();
      });
    });
  }

  void Shed() override {
    net::post(stream_.get_executor(), [self = Self()] {
      self->Guard("shed", [&] {
        if (self->closed_) return;
        if (self->inHandler_ != 0) return self->KeepAfterShed();
        Count(self->core_->connectionsShed);
        LogThrottled("http2: closed connection from " + self->remote_ + " to make room: " +
                     std::to_string(self->core_->maxConnections) + " connections open");
        self->CloseSocket();
      });
    });
  }

 private:
  std::shared_ptr<Http2Session> Self() {
    return std::static_pointer_cast<Http2Session>(shared_from_this());
  }
  auto& Socket() { return beast::get_lowest_layer(stream_).socket(); }
  static Http2Session& Of(void* userData) { return *static_cast<Http2Session*>(userData); }

  template <class Fn>
  void Guard(const char* what, Fn&& fn) {
    Guarded(counters_, remote_, what, std::forward<Fn>(fn), [this] { CloseSocket(); });
  }

  // Runs the body of an nghttp2 callback: an exception must not cross
  // nghttp2's C frames, so it becomes NGHTTP2_ERR_CALLBACK_FAILURE, which
  // ends the session (and so the connection).
  template <class Fn>
  static int InCallback(void* userData, Fn&& fn) {
    Http2Session& self = Of(userData);
    int result = NGHTTP2_ERR_CALLBACK_FAILURE;
    Guarded(self.counters_, self.remote_, "HTTP/2 callback", [&] { result = fn(self); }, [] {});
    return result;
  }

  void Begin() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      session_ = nullptr;
      log::Print("http2: cannot create a session for " + remote_ + ": " + nghttp2_strerror(rv));
      return CloseSocket();
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_->http2MaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    WatchDeadlines();
    DoWrite();
    DoRead();
  }

  // ---- deadlines ----------------------------------------------------------

  static std::optional<Clock::time_point> After(Clock::time_point from, Clock::duration timeout) {
    if (timeout == Clock::duration::zero()) return std::nullopt;
    return from + timeout;
  }

  // The connection's own deadline: the first request's head (from the end
  // of the handshake), an idle connection, a socket that takes no bytes.
  std::optional<Clock::time_point> ConnectionDeadline(bool* idle) const {
    *idle = false;
    if (writing_) return After(writeStart_, core_->writeTimeout);
    if (!streams_.empty()) return std::nullopt;
    if (!hadStream_) return After(lastActivity_, core_->headerTimeout);
    *idle = true;
    return After(lastActivity_, core_->keepAliveTimeout);
  }

  std::optional<Clock::time_point> StreamDeadline(const StreamState& stream) const {
    if (!stream.headersDone) return After(stream.started, core_->headerTimeout);
    if (!stream.dispatched) return After(stream.lastProgress, core_->bodyTimeout);
    if (stream.responding) return After(stream.lastProgress, core_->writeTimeout);
    return std::nullopt;  // with the handler, or answered
  }

  Clock::duration Tick() const {
    Clock::duration tick = Clock::duration::zero();
    for (Clock::duration t : {core_->headerTimeout, core_->bodyTimeout, core_->keepAliveTimeout, core_->writeTimeout}) {
      if (t != Clock::duration::zero() && (tick == Clock::duration::zero() || t < tick)) tick = t;
    }
    return tick;
  }

  // Arms the timer once; from then on it re-arms itself (OnTimer), never
  // later than a tick ahead, which is sooner than any deadline set meanwhile.
  void WatchDeadlines() {
    Clock::duration tick = Tick();
    if (tick == Clock::duration::zero()) return;
    timer_.expires_after(tick);
    timer_.async_wait([self = Self()](error_code ec) {
      if (ec == net::error::operation_aborted) return;
      self->Guard("timer", [&] { self->OnTimer(); });
    });
  }

  void OnTimer() {
    if (closed_) return;
    Clock::time_point now = Clock::now();
    bool idle = false;
    std::optional<Clock::time_point> next = ConnectionDeadline(&idle);
    if (next && now >= *next) {
      if (idle) {
        Count(counters_.idleClosed);
      } else {
        Count(counters_.timeoutsClosed);
        LogThrottled("http2: closed connection from " + remote_ + ": " +
                     (writing_ ? "not read" : "no request") + " within the time-out");
      }
      return CloseSocket();
    }
    std::vector<int32_t> stalled;
    for (const auto& [id, stream] : streams_) {
      std::optional<Clock::time_point> deadline = StreamDeadline(*stream);
      if (!deadline) continue;
      if (now >= *deadline) {
        stalled.push_back(id);
      } else if (!next || *deadline < *next) {
        next = deadline;
      }
    }
    for (int32_t id : stalled) {
      StreamState* stream = Find(id);
      if (!stream->headersDone) {
        // A header block cut short stops the whole connection: nothing else
        // may come between its frames.
        Count(counters_.timeoutsClosed);
        LogThrottled("http2: closed connection from " + remote_ + ": request head incomplete");
        return CloseSocket();
      }
      Count(counters_.timeoutsClosed);
      LogThrottled("http2: reset stream " + std::to_string(id) + " of " + remote_ + ": " +
                   (stream->dispatched ? "answer not read" : "request body stalled") + " within the time-out");
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (!stalled.empty()) DoWrite();
    if (closed_) return;
    Clock::time_point at = now + Tick();
    if (next && *next < at) at = *next;
    timer_.expires_at(at);
    timer_.async_wait([self = Self()](error_code ec) {
      if (ec == net::error::operation_aborted) return;
      self->Guard("timer", [&] { self->OnTimer(); });
    });
  }

  // The connection has made progress at `now`: a candidate for shedding
  // from then on, unless the handler has one of its requests.
  void Touch(Clock::time_point now) {
    lastActivity_ = now;
    SetWaitingSince(inHandler_ != 0 ? kBusy : ToMillis(now));
  }

  // ---- reading ----------------------------------------------------------

  void DoRead() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(readBuffer_), [self = Self()](error_code ec, size_t n) {
      self->Guard("read", [&] { self->OnRead(ec, n); });
    });
  }

  void OnRead(error_code ec, size_t n) {
    if (ec) return Fail(ec, "read");
    if (closed_) return;
    Count(counters_.bytesIn, n);
    now_ = Clock::now();
    Touch(now_);
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(readBuffer_.data()), n);
    if (closed_) return;
    if (rv < 0) {
      LogThrottled("http2: protocol error from " + remote_ + ": " + nghttp2_strerror(static_cast<int>(rv)));
      // Say goodbye if the session still can, then end.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      readStopped_ = true;
      return DoWrite();
    }
    DoWrite();
    if (closed_) return;
    if (nghttp2_session_want_read(session_) != 0) {
      DoRead();
    } else {
      readStopped_ = true;
    }
  }

  // ---- writing ----------------------------------------------------------

  void DoWrite() {
    if (closed_ || writing_) return;
    now_ = Clock::now();
    while (writeBuffer_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        LogThrottled("http2: cannot send to " + remote_ + ": " + nghttp2_strerror(static_cast<int>(n)));
        return CloseSocket();
      }
      if (n == 0) break;
      writeBuffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (closed_) return;
    if (writeBuffer_.empty()) {
      bool wantsRead = !readStopped_ && nghttp2_session_want_read(session_) != 0;
      if (!wantsRead && nghttp2_session_want_write(session_) == 0) CloseSocket();
      return;
    }
    writing_ = true;
    writeStart_ = now_;
    net::async_write(stream_, net::buffer(writeBuffer_), [self = Self()](error_code ec, size_t n) {
      self->Guard("write", [&] { self->OnWrite(ec, n); });
    });
  }

  void OnWrite(error_code ec, size_t n) {
    writing_ = false;
    Count(counters_.bytesOut, n);
    writeBuffer_.clear();
    if (writeBuffer_.capacity() > 4 * kWriteChunk) std::string().swap(writeBuffer_);
    if (ec) return Fail(ec, "write");
    Touch(Clock::now());
    DoWrite();
  }

  // ---- requests ---------------------------------------------------------

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    return InCallback(userData, [&](Http2Session& self) {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      auto stream = std::make_unique<StreamState>();
      stream->id = frame->hd.stream_id;
      stream->request.version = 20;
      stream->request.remote = self.remote_;
      stream->request.tls = true;
      stream->started = stream->lastProgress = self.now_;
      self.streams_[frame->hd.stream_id] = std::move(stream);
      self.hadStream_ = true;
      return 0;
    });
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* userData) {
    return InCallback(userData, [&](Http2Session& self) {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;  // trailers are not passed on
      }
      StreamState* stream = self.Find(frame->hd.stream_id);
      if (stream == nullptr || stream->headersTooLarge) return 0;
      stream->headerBytes += nameLength + valueLength + 32;  // as counted for SETTINGS_MAX_HEADER_LIST_SIZE
      if (stream->headerBytes > kMaxHeaderBytes) {
        stream->headersTooLarge = true;
        stream->request.headers.clear();
        return 0;
      }
      std::string_view n(reinterpret_cast<const char*>(name), nameLength);
      std::string v(reinterpret_cast<const char*>(value), valueLength);
      if (!n.empty() && n.front() == ':') {
        if (n == ":method") stream->request.method = std::move(v);
        else if (n == ":path") stream->request.target = std::move(v);
        // :authority stands for Host, as it does when a request is relayed
        // to HTTP/1.1; :scheme is not passed on.
        else if (n == ":authority") stream->request.headers.push_back(Header{"host", std::move(v)});
        return 0;
      }
      stream->request.headers.push_back(Header{std::string(n), std::move(v)});
      return 0;
    });
  }

  // A request is handed on when its upload has ended (END_STREAM), also
  // when it passed the body limit, its headers were too large or it was
  // answered early. Answering while the client is still sending works badly
  // with clients in use: curl 7.88 fails the exchange when the rest of the
  // upload is refused with RST_STREAM(NO_ERROR), and stalls once it has
  // finished sending when it is not. So the rest of such an upload is
  // received and dropped as it comes; nghttp2 counts it as consumed and
  // keeps the windows open.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    return InCallback(userData, [&](Http2Session& self) {
      if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
      StreamState* stream = self.Find(frame->hd.stream_id);
      if (stream == nullptr || stream->dispatched) return 0;
      bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self.OnRequestHead(*stream, ended);
      }
      if (ended) self.Dispatch(*stream);
      return 0;
    });
  }

  void OnRequestHead(StreamState& stream, bool ended) {
    stream.headersDone = true;
    stream.lastProgress = now_;
    if (stream.headersTooLarge) return;
    stream.head = stream.request.method == "HEAD";
    uint64_t limit = core_->maxRequestBytes;
    if (const std::string* length = stream.request.FirstHeader("content-length"); limit != 0 && length) {
      uint64_t declared = 0;
      auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (err == std::errc() && end == length->data() + length->size() && declared > limit) DropBody(stream);
    }
    stream.earlyAnswer = Route(stream.request);
    if (stream.earlyAnswer || ended || stream.tooLarge || !core_->earlyCheck) return;
    stream.earlyAnswer = RunEarlyCheck(*core_, stream.request);
    if (stream.earlyAnswer) {
      stream.discard = true;
      ReleaseBody(stream);
    }
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data, size_t length,
                         void* userData) {
    return InCallback(userData, [&](Http2Session& self) {
      StreamState* stream = self.Find(streamId);
      if (stream == nullptr || stream->dispatched) return 0;
      stream->lastProgress = self.now_;
      if (stream->tooLarge || stream->discard) return 0;
      std::string& body = stream->request.body;
      uint64_t limit = self.core_->maxRequestBytes;
      if (limit != 0 && body.size() + length > limit) {
        self.DropBody(*stream);
        return 0;
      }
      if (!self.MakeRoom(*stream, length)) return 0;
      body.append(reinterpret_cast<const char*>(data), length);
      self.buffered_ += length;
      return 0;
    });
  }

  static int OnStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* userData) {
    return InCallback(userData, [&](Http2Session& self) {
      auto it = self.streams_.find(streamId);
      if (it == self.streams_.end()) return 0;
      if (!it->second->dispatched) self.ReleaseBody(*it->second);
      self.streams_.erase(it);  // an answer arriving later is dropped
      if (self.streams_.empty()) self.lastActivity_ = self.now_;
      return 0;
    });
  }

  // Keeps the connection's uploads within http2BodyBudget for `length` more
  // bytes of `stream`: the youngest upload gives way (REFUSED_STREAM: not
  // processed, so the client may send it again) until they fit, so that
  // older uploads can always finish and free what they hold. False when
  // `stream` itself had to give way.
  bool MakeRoom(StreamState& stream, size_t length) {
    uint64_t budget = core_->http2BodyBudget;
    while (budget != 0 && buffered_ + length > budget) {
      StreamState* youngest = &stream;
      for (auto& [id, other] : streams_) {
        if (id > youngest->id && !other->dispatched && !other->request.body.empty()) youngest = other.get();
      }
      Count(counters_.http2StreamsRefused);
      LogThrottled("http2: refused stream " + std::to_string(youngest->id) + " of " + remote_ + ": its uploads hold " +
                   std::to_string(buffered_) + " bytes");
      ReleaseBody(*youngest);
      youngest->discard = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, youngest->id, NGHTTP2_REFUSED_STREAM);
      if (youngest == &stream) return false;
    }
    return true;
  }

  StreamState* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The upload's bytes leave the connection's budget (and memory).
  void ReleaseBody(StreamState& stream) {
    buffered_ -= std::min<uint64_t>(buffered_, stream.request.body.size());
    std::string().swap(stream.request.body);
  }

  // Called from inside nghttp2's callbacks: the answer is always posted, so
  // that it is submitted outside them.
  void Dispatch(StreamState& stream) {
    stream.dispatched = true;
    if (stream.headersTooLarge) return Answer(stream, TextResponse(431, "Request Header Fields Too Large\n"));
    if (stream.earlyAnswer) {
      Response answer = std::move(*stream.earlyAnswer);
      stream.earlyAnswer.reset();
      return Answer(stream, std::move(answer));
    }
    buffered_ -= std::min<uint64_t>(buffered_, stream.request.body.size());
    Request request = std::move(stream.request);
    request.bodyTooLarge = stream.tooLarge;
    request.executor = stream_.get_executor();
    request.ioOwner = core_;
    stream.inHandler = true;
    ++inHandler_;
    SetWaitingSince(kBusy);
    auto self = Self();
    int32_t id = stream.id;
    Responder respond = MakeResponder(core_, stream_.get_executor(), [self, id](Response response) {
      self->Guard("reply", [&] { self->OnResponse(id, std::move(response), true); });
    });
    CallHandler(*core_, std::move(request), respond);
  }

  void DropBody(StreamState& stream) {
    stream.tooLarge = true;
    ReleaseBody(stream);
  }

  void Answer(StreamState& stream, Response response) {
    stream.dispatched = true;
    net::post(stream_.get_executor(), [self = Self(), id = stream.id, response = std::move(response)]() mutable {
      self->Guard("reply", [&] { self->OnResponse(id, std::move(response), false); });
    });
  }

  // ---- responses --------------------------------------------------------

  void OnResponse(int32_t id, Response response, bool fromHandler) {
    if (fromHandler && --inHandler_ == 0) SetWaitingSince(ToMillis(lastActivity_));
    if (closed_) return;
    StreamState* stream = Find(id);
    if (stream == nullptr) return;  // the client reset the stream meanwhile
    stream->inHandler = false;

    std::vector<std::string> strings;  // owns the texts the name/value pairs point into
    strings.reserve(2 * response.headers.size() + 6);
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 3);
    auto add = [&](std::string name, std::string value) {
      strings.push_back(std::move(name));
      strings.push_back(std::move(value));
      nva.push_back(MakeNv(strings[strings.size() - 2], strings.back()));
    };
    add(":status", std::to_string(response.status));
    bool hasDate = false;
    for (Header& header : response.headers) {
      std::string name = Lower(header.name);
      if (SkipInResponse(name)) continue;
      hasDate = hasDate || name == "date";
      add(std::move(name), std::move(header.value));
    }
    add("content-length", std::to_string(response.body.size()));
    if (!hasDate) add("date", HttpDate());

    int rv;
    if (stream->head || response.body.empty()) {
      rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    } else {
      stream->responseBody = std::move(response.body);
      stream->responseSent = 0;
      stream->responding = true;
      stream->lastProgress = Clock::now();
      nghttp2_data_provider provider{};
      provider.source.ptr = stream;
      provider.read_callback = ReadBody;
      rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    }
    if (rv != 0) {
      LogThrottled("http2: cannot answer stream " + std::to_string(id) + " of " + remote_ + ": " +
                   nghttp2_strerror(rv));
    }
    DoWrite();
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* userData) {
    auto* stream = static_cast<StreamState*>(source->ptr);
    size_t left = stream->responseBody.size() - stream->responseSent;
    size_t n = left < length ? left : length;
    std::memcpy(buffer, stream->responseBody.data() + stream->responseSent, n);
    stream->responseSent += n;
    stream->lastProgress = Of(userData).now_;
    if (stream->responseSent == stream->responseBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(stream->responseBody);
      stream->responseSent = 0;
      stream->responding = false;
    }
    return static_cast<ssize_t>(n);
  }

  // ---- ending -----------------------------------------------------------

  void Fail(error_code ec, const char* what) {
    if (!closed_ && !IsQuietError(ec)) {
      LogThrottled(std::string("http2: ") + what + " error on connection from " + remote_ + ": " + ec.message());
    }
    CloseSocket();
  }

  // Closes the socket and gives back what the streams hold at once: a
  // Responder still out keeps this object, not the streams' memory.
  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ignored;
    Socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
      session_ = nullptr;
    }
    streams_.clear();
    buffered_ = 0;
    std::string().swap(writeBuffer_);
    Untrack();
    Unregister();
  }


  TlsStream stream_;
  net::steady_timer timer_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<StreamState>> streams_;
  std::array<char, 16 * 1024> readBuffer_{};
  std::string writeBuffer_;
  uint64_t buffered_ = 0;  // request body bytes the unfinished uploads hold
  int inHandler_ = 0;      // streams the handler has not answered yet
  Clock::time_point now_;  // of the read or write being processed
  Clock::time_point lastActivity_;
  Clock::time_point writeStart_;
  bool hadStream_ = false;
  bool writing_ = false;
  bool readStopped_ = false;
  bool closed_ = false;
};

}  // namespace

void StartHttp2Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote,
                       Clock::time_point start) {
  IoCounters& counters = CountersOfExecutor(*core, stream.get_executor());
  auto session =
      std::make_shared<Http2Session>(std::move(core), counters, std::move(stream), std::move(remote), start);
  session->Run();
}

}  // namespace quorvel::http
