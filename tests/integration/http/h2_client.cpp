// The bare HTTP/2 test client.
#include "integration/http/h2_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel::http {

using Clock = std::chrono::steady_clock;

// Drives one HTTP/2 connection from the test's own thread. The constructor connects, completes TLS
// and queues the client's SETTINGS; Post and Send change only the queued uploads, and bytes move
// when Run calls Pump. Pump carries nghttp2's output through `out` into TLS and feeds what TLS
// delivers back to nghttp2, which then calls the static callbacks here. These write into the
// client's stream map and flags, where the condition given to Run can see them.
struct H2Client::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  std::string out;  // sent by nghttp2, not yet taken by TLS

  // Any member may still be unset, because the constructor returns early on failure. The socket is
  // closed separately: SSL_set_fd does not hand its ownership to OpenSSL.
  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // `user` is the pointer given to nghttp2_session_client_new. It stays valid because an H2Client
  // cannot be copied or moved.
  static H2Client& Of(void* user) { return *static_cast<H2Client*>(user); }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Client& self = Of(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // An acknowledgement is a SETTINGS frame without entries, so it leaves the stored value
        // alone.
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
            self.serverMaxStreams_ = frame->settings.iv[i].value;
          }
        }
        break;
      case NGHTTP2_GOAWAY:
        self.goaway_ = true;
        break;
      case NGHTTP2_RST_STREAM: {
        Stream& s = self.streams_[frame->hd.stream_id];
        s.reset = true;
        s.resetCode = frame->rst_stream.error_code;
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":status") {
      // An interim status such as 100 is overwritten by the final one, which comes later on the
      // same stream.
      Of(user).streams_[frame->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valueLength));
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
    Of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Of(user).streams_[id].closed = true;
    return 0;
  }

  static ssize_t ReadUpload(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    Stream& s = Of(user).streams_[id];
    if (s.pending.empty()) {
      // A deferred stream is not asked for data again until nghttp2_session_resume_data is called,
      // which Send does.
      if (!s.ending) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // With 40000 bytes pending and room for 16384 per call, three calls take 16384, 16384 and 7232
    // bytes.
    size_t n = std::min(length, s.pending.size());
    std::memcpy(buffer, s.pending.data(), n);
    s.pending.erase(0, n);
    // Marking the end together with the last bytes saves an empty DATA frame after them.
    if (s.pending.empty() && s.ending) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(uint16_t port, const std::string& caFile, uint32_t initialWindow) : impl_(new Impl) {
  // OpenSSL writes to the socket with write(2): a server that has closed
  // the connection must end the write, not the test program.
  ::signal(SIGPIPE, SIG_IGN);
  Impl& d = *impl_;
  d.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (d.fd < 0 || ::connect(d.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect";
    return;
  }
  int one = 1;
  ::setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  d.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(d.ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(d.ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN's wire format: each protocol name is preceded by its length.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(d.ctx, kAlpn, sizeof kAlpn);
  d.ssl = SSL_new(d.ctx);
  SSL_set_fd(d.ssl, d.fd);
  SSL_set_tlsext_host_name(d.ssl, "localhost");
  // The socket is still blocking here, so one call carries the whole handshake. It is made
  // non-blocking afterwards, because Pump must be able to stop when nothing more can be read or
  // written.
  if (SSL_connect(d.ssl) != 1) {
    ADD_FAILURE() << "TLS handshake failed: " << ERR_error_string(ERR_get_error(), nullptr);
    return;
  }
  const unsigned char* chosen = nullptr;
  unsigned int chosenLength = 0;
  SSL_get0_alpn_selected(d.ssl, &chosen, &chosenLength);
  // Without an agreed protocol the length is 0, and the empty view differs from "h2".
  if (std::string_view(reinterpret_cast<const char*>(chosen), chosenLength) != "h2") {
    ADD_FAILURE() << "the server did not choose h2";
    return;
  }
  ::fcntl(d.fd, F_SETFL, ::fcntl(d.fd, F_GETFL) | O_NONBLOCK);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::OnClose);
  nghttp2_session_client_new(&d.session, callbacks, this);
  // The session has its own copy of the callbacks.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initialWindow}};
  // This only queues the frame; the first Pump sends it after the connection preface.
  nghttp2_submit_settings(d.session, NGHTTP2_FLAG_NONE, settings, 1);
  ok_ = true;
}

H2Client::~H2Client() = default;

int32_t H2Client::Post(const std::string& path, std::string body, bool end, const std::vector<std::string>& headers) {
  if (!ok_) return 0;
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  for (const std::string& h : headers) {
    // The search starts at 1 so that the leading colon of a pseudo-header is not taken for the
    // separator. In "x-refuse: 1" the colon is at 8: the name is the first 8 characters and the
    // value starts at 10.
    size_t colon = h.find(':', 1);
    fields.emplace_back(h.substr(0, colon), h.substr(colon + 2));
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields) {
    // These entries point into `fields`, which must not change until the request is submitted.
    // nghttp2 copies names and values then, as no NO_COPY flag is set.
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Impl::ReadUpload;
  bool headersOnly = end && body.empty();
  // Without a provider the HEADERS frame itself ends the stream. An empty body with `end` false
  // still needs one, so that the upload stays open for Send.
  int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                      headersOnly ? nullptr : &provider, nullptr);
  if (id > 0) {
    // Filling the stream after submitting is early enough: ReadUpload runs only from Pump.
    Stream& s = streams_[id];
    s.pending = std::move(body);
    s.ending = end;
  }
  return id > 0 ? id : 0;
}

void H2Client::Send(int32_t id, std::string bytes, bool end) {
  Stream& s = streams_[id];
  s.pending += bytes;
  s.ending = end;
  // Wakes a stream that ReadUpload deferred; one that is not deferred finds the added bytes at its
  // next read.
  nghttp2_session_resume_data(impl_->session, id);
}

bool H2Client::Pump(int waitMs) {
  Impl& d = *impl_;
  if (closed_ || !ok_) return false;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(d.session, &data);
    if (n <= 0) break;
    // nghttp2's buffer is valid only until the next call, so the bytes are copied.
    d.out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  while (!d.out.empty()) {
    int n = SSL_write(d.ssl, d.out.data(), static_cast<int>(std::min<size_t>(d.out.size(), 1 << 20)));
    if (n > 0) {
      d.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(d.ssl, n);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      closed_ = true;
      return false;
    }
    break;  // the server is not reading; try again next round
  }
  pollfd p{d.fd, POLLIN, 0};
  // Bytes that OpenSSL has already decrypted are invisible to poll, so they are asked for first;
  // otherwise the round could wait although data is there. A quiet round still returns true.
  if (SSL_pending(d.ssl) == 0 && ::poll(&p, 1, waitMs) <= 0) return true;
  char buffer[16384];
  for (;;) {
    int n = SSL_read(d.ssl, buffer, sizeof buffer);
    if (n > 0) {
      if (nghttp2_session_mem_recv(d.session, reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(n)) < 0) {
        closed_ = true;
        return false;
      }
      continue;
    }
    int err = SSL_get_error(d.ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
    closed_ = true;  // end of stream, or reset
    return false;
  }
}

bool H2Client::Run(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    // The condition is tested once more because the last Pump may have met it and also seen the
    // connection end. Rounds of 20 ms keep the wait close to `timeout`. A condition that holds
    // from the start returns without sending anything.
    if (Clock::now() >= deadline || !Pump(20)) return done();
  }
  return true;
}

}  // namespace quorvel::http
