// A bare HTTP/2 client for tests (nghttp2's client session over a blocking
// OpenSSL connection to the loopback), for what libcurl will not do on
// request: uploads left unfinished, many of them at once, a flow-control
// window left at zero, and a look at the frames the server answers with.
// Not thread-safe; one thread drives it through Run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http {

class H2Client {
 public:
  struct Stream {
    int status = 0;       // of the answer; 0 while none came
    std::string body;
    bool closed = false;  // ended, by either side
    bool reset = false;   // by a RST_STREAM from the server
    uint32_t resetCode = 0;
    std::string pending;  // upload bytes not sent yet
    bool ending = false;  // the upload ends once `pending` is sent
  };

  // Connects over TLS offering only "h2", trusting `caFile`. The client's
  // SETTINGS give every stream `initialWindow` bytes of window: 0 means the
  // server can send no answer body at all. Fails the current test (ok() is
  // false) when it cannot connect.
  H2Client(uint16_t port, const std::string& caFile, uint32_t initialWindow = 1 << 20);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool ok() const { return ok_; }

  // Opens a stream: a POST of `path` with `headers` ("name: value", lower
  // case), then `body`; the upload ends with it when `end` (a stream with
  // end and no body is a HEADERS frame with END_STREAM). Returns the stream
  // id, or 0.
  int32_t Post(const std::string& path, std::string body, bool end, const std::vector<std::string>& headers = {});
  // Sends more of an open stream's upload.
  void Send(int32_t id, std::string bytes, bool end);

  // Exchanges frames until `done()` holds, the connection ends, or
  // `timeout` passes; true when `done()` held.
  bool Run(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  const Stream& stream(int32_t id) { return streams_[id]; }
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS (0 before its SETTINGS).
  uint32_t serverMaxStreams() const { return serverMaxStreams_; }
  bool goawayReceived() const { return goaway_; }
  bool connectionClosed() const { return closed_; }

 private:
  struct Impl;
  friend struct Impl;
  // One round: writes what nghttp2 has to send, then reads what comes
  // within `waitMs`. False once the connection has ended.
  bool Pump(int waitMs);

  std::unique_ptr<Impl> impl_;
  std::map<int32_t, Stream> streams_;
  uint32_t serverMaxStreams_ = 0;
  bool goaway_ = false;
  bool closed_ = false;
  bool ok_ = false;
};

}  // namespace quorvel::http
