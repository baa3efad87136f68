// Temporary directories for tests.
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::testing {

// An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in templ's own buffer, so templ
// holds the real directory name afterwards and can become path_.
ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << std::strerror(errno);
  }
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports a failed removal through ec instead of throwing, which a
  // destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ScratchDir::Write(std::string_view name, std::string_view contents) const {
  std::string file = File(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing flushes the buffered bytes, so the check after it also catches errors that only show
  // up at the flush.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << file;
  return file;
}

std::string ScratchDir::Read(std::string_view name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorvel::testing
