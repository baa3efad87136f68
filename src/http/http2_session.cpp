// The HTTP/2 session: an nghttp2 server session fed from the TLS stream with
// nghttp2_session_mem_recv and drained into it with nghttp2_session_mem_send.
// nghttp2 does the framing, HPACK, flow control and protocol checks; this
// file turns streams into Requests and Responses into frames. Everything
// runs on the connection's strand; one read and one write are in flight at
// most.
#include "http/http2_session.hpp"

#include <nghttp2/nghttp2.h>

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
constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr int32_t kStreamWindow = 1024 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;

struct StreamState {
  int32_t id = 0;
  Request request;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool dispatched = false;
  bool tooLarge = false;
  bool head = false;
  std::string responseBody;
  size_t responseSent = 0;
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
  Http2Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote)
      : Connection(std::move(core)), stream_(std::move(stream)), remote_(std::move(remote)) {}

  ~Http2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Run() {
    if (!Register()) return;
    net::dispatch(stream_.get_executor(), [self = Self()] { self->Begin(); });
  }

  void Close() override {
    net::post(stream_.get_executor(), [self = Self()] { self->CloseSocket(); });
  }

 private:
  std::shared_ptr<Http2Session> Self() {
    return std::static_pointer_cast<Http2Session>(shared_from_this());
  }
  auto& Socket() { return beast::get_lowest_layer(stream_).socket(); }
  static Http2Session& Of(void* userData) { return *static_cast<Http2Session*>(userData); }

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
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    DoWrite();
    DoRead();
  }

  // ---- reading ----------------------------------------------------------

  void DoRead() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(readBuffer_), beast::bind_front_handler(&Http2Session::OnRead, Self()));
  }

  void OnRead(error_code ec, size_t n) {
    if (ec) return Fail(ec, "read");
    if (closed_) return;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(readBuffer_.data()), n);
    if (rv < 0) {
      log::Print("http2: protocol error from " + remote_ + ": " + nghttp2_strerror(static_cast<int>(rv)));
      // Say goodbye if the session still can, then end.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      readStopped_ = true;
      return DoWrite();
    }
    DoWrite();
    if (nghttp2_session_want_read(session_) != 0) {
      DoRead();
    } else {
      readStopped_ = true;
    }
  }

  // ---- writing ----------------------------------------------------------

  void DoWrite() {
    if (closed_ || writing_) return;
    while (writeBuffer_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        log::Print("http2: cannot send to " + remote_ + ": " + nghttp2_strerror(static_cast<int>(n)));
        return CloseSocket();
      }
      if (n == 0) break;
      writeBuffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (writeBuffer_.empty()) {
      bool wantsRead = !readStopped_ && nghttp2_session_want_read(session_) != 0;
      if (!wantsRead && nghttp2_session_want_write(session_) == 0) CloseSocket();
      return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(writeBuffer_),
                     beast::bind_front_handler(&Http2Session::OnWrite, Self()));
  }

  void OnWrite(error_code ec, size_t) {
    writing_ = false;
    writeBuffer_.clear();
    if (ec) return Fail(ec, "write");
    DoWrite();
  }

  // ---- requests ---------------------------------------------------------

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = Of(userData);
    auto stream = std::make_unique<StreamState>();
    stream->id = frame->hd.stream_id;
    stream->request.version = 20;
    stream->request.remote = self.remote_;
    stream->request.tls = true;
    self.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;  // trailers are not passed on
    }
    StreamState* stream = Of(userData).Find(frame->hd.stream_id);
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
      // :authority stands for Host, as it does when a request is relayed to
      // HTTP/1.1; :scheme is not passed on.
      else if (n == ":authority") stream->request.headers.push_back(Header{"host", std::move(v)});
      return 0;
    }
    stream->request.headers.push_back(Header{std::string(n), std::move(v)});
    return 0;
  }

  // A request is handed on when its upload has ended (END_STREAM), also
  // when it passed the body limit or its headers were too large. Answering
  // while the client is still sending works badly with clients in use:
  // curl 7.88 fails the exchange when the rest of the upload is refused with
  // RST_STREAM(NO_ERROR), and stalls once it has finished sending when it is
  // not. So the rest of a body over the limit is received and dropped as it
  // comes; nghttp2 counts it as consumed and keeps the windows open.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    Http2Session& self = Of(userData);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamState* stream = self.Find(frame->hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->head = stream->request.method == "HEAD";
      uint64_t limit = self.core_->maxRequestBytes;
      if (const std::string* length = stream->request.FirstHeader("content-length"); limit != 0 && length) {
        uint64_t declared = 0;
        auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (err == std::errc() && end == length->data() + length->size() && declared > limit) {
          self.DropBody(*stream);
        }
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.Dispatch(*stream);
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t length,
                         void* userData) {
    Http2Session& self = Of(userData);
    StreamState* stream = self.Find(streamId);
    if (stream == nullptr || stream->dispatched || stream->tooLarge) return 0;
    std::string& body = stream->request.body;
    uint64_t limit = self.core_->maxRequestBytes;
    if (limit != 0 && body.size() + length > limit) {
      self.DropBody(*stream);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* userData) {
    Of(userData).streams_.erase(streamId);  // an answer arriving later is dropped
    return 0;
  }

  StreamState* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Called from inside nghttp2's callbacks: the answer is always posted, so
  // that it is submitted outside them.
  void Dispatch(StreamState& stream) {
    stream.dispatched = true;
    if (stream.headersTooLarge) return Answer(stream, TextResponse(431, "Request Header Fields Too Large\n"));
    Request request = std::move(stream.request);
    request.bodyTooLarge = stream.tooLarge;
    if (std::optional<Response> answer = Route(request)) return Answer(stream, std::move(*answer));
    request.executor = stream_.get_executor();
    request.ioOwner = core_;
    auto self = Self();
    int32_t id = stream.id;
    Responder respond = MakeResponder(core_, stream_.get_executor(), [self, id](Response response) {
      self->OnResponse(id, std::move(response));
    });
    CallHandler(*core_, std::move(request), respond);
  }

  void DropBody(StreamState& stream) {
    stream.tooLarge = true;
    std::string().swap(stream.request.body);
  }

  void Answer(StreamState& stream, Response response) {
    stream.dispatched = true;
    net::post(stream_.get_executor(), [self = Self(), id = stream.id, response = std::move(response)]() mutable {
      self->OnResponse(id, std::move(response));
    });
  }

  // ---- responses --------------------------------------------------------

  void OnResponse(int32_t id, Response response) {
    if (closed_) return;
    StreamState* stream = Find(id);
    if (stream == nullptr) return;  // the client reset the stream meanwhile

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
      nghttp2_data_provider provider{};
      provider.source.ptr = stream;
      provider.read_callback = ReadBody;
      rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    }
    if (rv != 0) {
      log::Print("http2: cannot answer stream " + std::to_string(id) + " of " + remote_ + ": " +
                 nghttp2_strerror(rv));
    }
    DoWrite();
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* stream = static_cast<StreamState*>(source->ptr);
    size_t left = stream->responseBody.size() - stream->responseSent;
    size_t n = left < length ? left : length;
    std::memcpy(buffer, stream->responseBody.data() + stream->responseSent, n);
    stream->responseSent += n;
    if (stream->responseSent == stream->responseBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(stream->responseBody);
      stream->responseSent = 0;
    }
    return static_cast<ssize_t>(n);
  }

  // ---- ending -----------------------------------------------------------

  void Fail(error_code ec, const char* what) {
    if (!closed_ && !IsQuietError(ec)) {
      log::Print(std::string("http2: ") + what + " error on connection from " + remote_ + ": " + ec.message());
    }
    CloseSocket();
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    Socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  TlsStream stream_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<StreamState>> streams_;
  std::array<char, 64 * 1024> readBuffer_{};
  std::string writeBuffer_;
  bool writing_ = false;
  bool readStopped_ = false;
  bool closed_ = false;
};

}  // namespace

void StartHttp2Session(std::shared_ptr<ServerCore> core, TlsStream stream, std::string remote) {
  auto session = std::make_shared<Http2Session>(std::move(core), std::move(stream), std::move(remote));
  session->Run();
}

}  // namespace quorvel::http
