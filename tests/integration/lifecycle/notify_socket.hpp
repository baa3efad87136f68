// A stand-in for systemd's notification socket: a datagram socket that a
// server started with NOTIFY_SOCKET=<path> sends its sd_notify messages to.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::testing {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);  // binds `path`
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, waiting up to `timeout`; nothing when none came.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // The first message containing `text`, reading and dropping the others,
  // waiting up to `timeout` in all.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace quorvel::testing
