// Implementation of the process-wide logger.
#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quorvel::log {
namespace {

std::mutex mu;
int fd = STDERR_FILENO;  // GUARDED_BY(mu)

// Writes all of [data, data+size); a short write or EINTR is continued, any
// other failure drops the rest (there is nowhere left to report it).
void WriteAll(int to, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(to, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void Print(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  WriteAll(fd, line.data(), line.size());
}

Status OpenFile(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (f < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::lock_guard<std::mutex> lock(mu);
  fd = f;
  return Status::Ok();
}

int SetFd(int newFd) {
  std::lock_guard<std::mutex> lock(mu);
  int old = fd;
  fd = newFd;
  return old;
}

}  // namespace quorvel::log
