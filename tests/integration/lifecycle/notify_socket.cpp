/*
 * Receives the datagrams a process sends to a Unix socket path and hands them to a test as
 * strings. The constructor binds the path, so the object must exist before the sender writes to
 * it. Next takes one message off the queue, and WaitFor repeats Next until one holds the wanted
 * text; what either reads is gone for later calls.
 */
#include "notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quorvel::testing {

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound leaves a zero byte after the copied path, as addr starts zeroed.
  if (fd_ < 0 || path.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "notification socket " << path << ": " << std::strerror(errno);
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> NotifySocket::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed each pass so that unrelated messages cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> message = Next(left);
    if (!message) return std::nullopt;
    if (message->find(text) != std::string::npos) return message;
  }
}

}  // namespace quorvel::testing
