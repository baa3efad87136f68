// The bare loopback connection of the tests.
#include "integration/http/raw_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::http {

using Clock = std::chrono::steady_clock;

// Looks for the blank line that ends the head, then wants the body bytes Content-Length promises
// after it. The name is matched in exactly this spelling and must stand before the blank line, so
// a body containing it does not count. For "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", end
// is 34 and 34 + 4 + 2 = 40 bytes are needed.
bool HasWholeReply(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  size_t length = got.find("Content-Length: ");
  return end != std::string::npos && length != std::string::npos && length < end &&
         got.size() >= end + 4 + std::stoul(got.substr(length + 16));
}

RawConnection::RawConnection(uint16_t port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Set only once connected, so ok() stays false after a failed step above.
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // One deadline covers the whole call, so partial writes do not extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return bytes.empty();
}

bool RawConnection::ReadSome(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // Nothing arriving in time is not an end: true here means more may still come.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char buffer[16384];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n > 0) {
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  closed_ = true;  // end of stream, or reset
  return false;
}

bool RawConnection::ReadUntil(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done(received_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A false ReadSome may have just set closed_, so `done` is asked once more; WaitClosed's
    // predicate depends on that.
    if (left.count() <= 0 || !ReadSome(std::min(left, std::chrono::milliseconds(100)))) return done(received_);
  }
  return true;
}

// Bytes that arrive while waiting are still added to received_. Without a connection closed_ is
// never set, and the result is false.
bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  ReadUntil([this](const std::string&) { return closed_; }, timeout);
  return closed_;
}

}  // namespace quorvel::http
