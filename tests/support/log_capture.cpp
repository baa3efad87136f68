// Log capture for tests.
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "log/log.hpp"

namespace quorvel::testing {

LogCapture::LogCapture() : path_(dir_.File("log.txt")) {
  // This open has to come first: it creates the file, which the read-only open below can't do.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  readFd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  previous_ = log::SetFd(fd_);
}

LogCapture::~LogCapture() {
  // The log goes back to its earlier descriptor before fd_ is closed, so it isn't left pointing at
  // a closed one.
  log::SetFd(previous_);
  ::close(fd_);
  ::close(readFd_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::string text;
  char buffer[4096];
  // pread takes its own offset and leaves the descriptor's position alone, so every call reads the
  // whole file again from the start.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(readFd_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  // Split by hand: no stream objects, whose sanitizer checks may need a
  // descriptor.
  std::vector<std::string> lines;
  constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // The prefix is cut by length alone, 20 characters: "2006/01/02 15:04:05 ready" becomes
    // "ready", and a shorter line is kept whole.
    lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    at = end + 1;
  }
  return lines;
}

size_t LogCapture::Count(std::string_view text) const {
  size_t n = 0;
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForCount(text, 1, timeout);
}

bool LogCapture::WaitForCount(std::string_view text, size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Count(text) < count) {
    // Checked only after a count has fallen short, so even a zero timeout looks at the log once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvel::testing
