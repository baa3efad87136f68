// Implementation of the process-wide logger. A log file can be reopened by
// its path (log rotation) without a line being split or lost.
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
std::string filePath;    // GUARDED_BY(mu); empty until OpenFile succeeds
bool ownsFd = false;     // GUARDED_BY(mu); fd was opened here and is closed when replaced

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

StatusOr<int> OpenForAppending(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (f < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  return f;
}

// Makes `newFd` the destination. The old descriptor is closed only after
// the lock is let go: every write happens under the lock, so none can still
// be using it.
void Switch(int newFd, bool owned, const std::string* path) {
  int closing = -1;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ownsFd) closing = fd;
    fd = newFd;
    ownsFd = owned;
    if (path) filePath = *path;
  }
  if (closing >= 0) ::close(closing);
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
  StatusOr<int> opened = OpenForAppending(path);
  if (!opened.ok()) return opened.status();
  Switch(opened.value(), true, &path);
  return Status::Ok();
}

Status Reopen() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu);
    path = filePath;
  }
  if (path.empty()) return Status::Error("no log file to reopen: the log goes to standard error");
  // Opened before the switch, so lines keep flowing to the old file
  // meanwhile and none waits on the file system under the lock.
  StatusOr<int> opened = OpenForAppending(path);
  if (!opened.ok()) return opened.status();
  Switch(opened.value(), true, nullptr);
  return Status::Ok();
}

int SetFd(int newFd) {
  std::lock_guard<std::mutex> lock(mu);
  int old = fd;
  fd = newFd;
  ownsFd = false;
  filePath.clear();
  return old;
}

}  // namespace quorvel::log
