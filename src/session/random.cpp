// Random session-id material: the kernel's secure generator behind a small
// per-thread buffer, and unbiased drawing of characters from a charset.
#include "session/session.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "log/log.hpp"

namespace quorvel::session {
namespace {

[[noreturn]] void RandomUnavailable(const char* what) {
  // Handing out a guessable id is worse than stopping.
  log::Print(std::string("secure random source unavailable: ") + what + ": " +
             std::strerror(errno));
  std::abort();
}

// Reads from /dev/urandom, for kernels or sandboxes that refuse getrandom(2).
void ReadUrandom(uint8_t* out, size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) RandomUnavailable("open /dev/urandom");
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RandomUnavailable("read /dev/urandom");
    out += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void ReadKernel(uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReadUrandom(out, size);
      return;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
}

class KernelRandom final : public RandomSource {
 public:
  void Fill(uint8_t* out, size_t size) override {
    // One buffer per thread needs no lock. (The process never forks, which
    // would duplicate a buffer.)
    thread_local Buffer buffer;
    while (size > 0) {
      if (buffer.next == sizeof buffer.bytes) {
        ReadKernel(buffer.bytes, sizeof buffer.bytes);
        buffer.next = 0;
      }
      size_t n = std::min(size, sizeof buffer.bytes - buffer.next);
      std::memcpy(out, buffer.bytes + buffer.next, n);
      buffer.next += n;
      out += n;
      size -= n;
    }
  }

 private:
  struct Buffer {
    uint8_t bytes[256];
    size_t next = sizeof bytes;
  };
};

}  // namespace

RandomSource& SystemRandom() {
  static KernelRandom random;
  return random;
}

std::string StringWithCharset(size_t length, std::string_view charset) {
  return StringWithCharset(length, charset, SystemRandom());
}

std::string StringWithCharset(size_t length, std::string_view charset, RandomSource& random) {
  std::string out;
  if (charset.empty()) return out;
  out.reserve(length);
  const size_t count = charset.size();

  if (count <= 256) {
    // One byte per draw; bytes at or above the largest multiple of `count`
    // would favour the first positions, so they are drawn again.
    const unsigned limit = 256 - 256 % static_cast<unsigned>(count);
    uint8_t block[64];
    while (out.size() < length) {
      size_t want = std::min(length - out.size(), sizeof block);
      random.Fill(block, want);
      for (size_t i = 0; i < want; ++i) {
        if (block[i] < limit) out.push_back(charset[block[i] % count]);
      }
    }
    return out;
  }

  // Longer charsets: 64-bit draws, the same rule.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t excess = (kMax % count + 1) % count;  // 2^64 mod count
  while (out.size() < length) {
    uint64_t draw;
    random.Fill(reinterpret_cast<uint8_t*>(&draw), sizeof draw);
    if (excess != 0 && draw > kMax - excess) continue;
    out.push_back(charset[draw % count]);
  }
  return out;
}

}  // namespace quorvel::session
