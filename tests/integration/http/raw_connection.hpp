// A bare TCP connection to the loopback for tests that stall, send half a
// request, stop reading, or watch how and when the server ends a
// connection: things a real client library will not do on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::http {

// `got` starts with a whole HTTP/1 reply that carries Content-Length.
bool HasWholeReply(const std::string& got);

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port` (blocking, non-blocking afterwards);
  // `receiveBuffer` > 0 sets SO_RCVBUF before connecting (a small one and
  // no reading make a client that does not take its answers).
  explicit RawConnection(uint16_t port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends all of `bytes` (waiting up to 10 s for room); false on failure.
  bool Send(std::string_view bytes);
  // Reads until `done(received())` holds, the server closes, or `timeout`
  // passes; true when `done` held.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  // Reads until the server closes the connection (end of stream or reset)
  // or `timeout` passes; true when it closed.
  bool WaitClosed(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

 private:
  // One read, waiting up to `timeout`; false when nothing more will come.
  bool ReadSome(std::chrono::milliseconds timeout);

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace quorvel::http
