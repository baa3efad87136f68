// A temporary directory for a test's files, removed with everything in it
// when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testing {

class ScratchDir {
 public:
  ScratchDir();  // under $TMPDIR, else /tmp
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string File(std::string_view name) const;
  // Writes `contents` to path()/name (replacing it) and returns its path.
  std::string Write(std::string_view name, std::string_view contents) const;
  // The contents of path()/name, or "" when it can't be read.
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace quorvel::testing
