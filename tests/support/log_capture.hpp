// Captures the process-wide log of a test in a temporary file, and gives
// the lines back with their date and time stripped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch_dir.hpp"

namespace quorvel::testing {

// While it lives, every log line goes to its file instead of where it went
// before; the previous destination is restored when it goes.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, one per line, without the
  // "YYYY/MM/DD HH:MM:SS " prefix. Opens no file (the file is read through
  // a descriptor opened at construction), so it works while the process is
  // out of descriptors.
  std::vector<std::string> Lines() const;
  // True once a line containing `text` has been logged; waits up to
  // `timeout` for it.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // True once `count` lines containing `text` have been logged; waits up to
  // `timeout` for them.
  bool WaitForCount(std::string_view text, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The number of lines that contain `text`.
  size_t Count(std::string_view text) const;
  // True if any line contains `text`.
  bool Contains(std::string_view text) const;

 private:
  ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
  int previous_ = -1;
  int readFd_ = -1;
};

}  // namespace quorvel::testing
