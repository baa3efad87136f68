// The loopback TDS endpoint of fake_tds_server.hpp. Protocol notes: every
// message travels in packets with an 8-byte header (type, status with bit 0
// marking the last packet, big-endian length); strings are UTF-16LE; the
// login's password is obfuscated by swapping each byte's nibbles and XORing
// with 0xA5.
#include "support/fake_tds_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace quorvel::testing {
namespace {

// Plays the server's side of TDS on a loopback socket for tests of a client driver. The
// constructor listens and starts an accept thread, which gives each connection a worker running
// Serve. Serve reassembles a message with ReadMessage, chooses a reply by message type and mode,
// and sends it through SendMessage. Logins and batches are recorded under mu_, where the test's
// thread reads them, and a condition variable announces the first login. The destructor has to
// wake and join the acceptor before the workers, since the acceptor is what adds workers and
// sockets.
constexpr uint8_t kSqlBatch = 0x01;
constexpr uint8_t kReply = 0x04;
constexpr uint8_t kAttention = 0x06;
constexpr uint8_t kLogin7 = 0x10;
constexpr uint8_t kPreLogin = 0x12;

// A stream socket may return fewer bytes than asked, so this loops until the count is met. End of
// stream and errors both give false, even after part of the data has arrived; a count of 0
// succeeds without reading.
bool ReadFull(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// One whole message (all its packets).
bool ReadMessage(int fd, uint8_t& type, std::string& payload) {
  payload.clear();
  for (;;) {
    uint8_t header[8];
    if (!ReadFull(fd, header, sizeof header)) return false;
    type = header[0];
    // The length is big-endian and includes the header: bytes 00 2F give 47, so 39 bytes of data
    // follow.
    size_t length = (static_cast<size_t>(header[2]) << 8) | header[3];
    // Must precede the subtraction below, where a length under 8 would wrap round to a huge size.
    // Exactly 8 is valid and means a packet without data.
    if (length < 8) return false;
    std::string part(length - 8, '\0');
    if (!ReadFull(fd, reinterpret_cast<uint8_t*>(part.data()), part.size())) return false;
    payload += part;
    if (header[1] & 0x01) return true;
  }
}

// Split into packets of the default 4096-byte size.
bool SendMessage(int fd, uint8_t type, const std::string& payload) {
  constexpr size_t kMaxData = 4096 - 8;
  size_t off = 0;
  uint8_t packetId = 1;
  // The body runs at least once, so an empty payload still goes out as one packet marked last. A
  // payload of 5000 bytes gives two: 4088 data bytes with length 4096, then 912 with length 920
  // and the last-packet bit.
  do {
    size_t n = std::min(kMaxData, payload.size() - off);
    bool last = off + n == payload.size();
    size_t length = n + 8;
    std::string packet;
    packet.push_back(static_cast<char>(type));
    packet.push_back(last ? 0x01 : 0x00);
    packet.push_back(static_cast<char>((length >> 8) & 0xFF));
    packet.push_back(static_cast<char>(length & 0xFF));
    packet.append("\x00\x00", 2);
    // An 8-bit counter, so after 255 it goes on with 0.
    packet.push_back(static_cast<char>(packetId++));
    packet.push_back(0);
    packet.append(payload, off, n);
    if (!WriteFull(fd, packet)) return false;
    off += n;
  } while (off < payload.size());
  return true;
}

// Low byte first: 34 12 reads as 0x1234. The casts to unsigned stop a byte of 0x80 or more from
// being sign-extended. The caller must make sure that at + 1 is inside the string.
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

std::string Utf16LeToUtf8(const std::string& bytes) {
  std::string out;
  // The condition needs a complete pair of bytes, so an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = Le16(bytes, i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t lo = Le16(bytes, i + 2);
      // Joins a surrogate pair, 10 bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, written below as F0 9F 98 80. The extra step of i skips the second half.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// Field `index` of the login's offset/length table (lengths in characters).
std::string LoginField(const std::string& login, int index, bool password = false) {
  // Entries of 4 bytes start at offset 36: field 1 is at 40 and field 8 at 68. Each holds a 16-bit
  // offset from the start of the login message and a 16-bit length.
  size_t at = 36 + 4 * static_cast<size_t>(index);
  if (at + 4 > login.size()) return "";
  size_t offset = Le16(login, at), chars = Le16(login, at + 2);
  // The length counts UTF-16 units, hence the doubling. A field reaching past the end of the
  // message reads as empty, just like one that has no characters.
  if (offset + chars * 2 > login.size()) return "";
  std::string raw = login.substr(offset, chars * 2);
  if (password) {
    for (char& c : raw) {
      // Undoes the steps in reverse order, first the XOR and then the swap. 'a' (0x61) travels as
      // 0xB3: 0xB3 ^ 0xA5 = 0x16, and swapped that is 0x61 again.
      uint8_t b = static_cast<uint8_t>(c) ^ 0xA5;
      c = static_cast<char>(((b << 4) & 0xF0) | ((b >> 4) & 0x0F));
    }
  }
  return Utf16LeToUtf8(raw);
}

std::string PreLoginReply() {
  // VERSION (6 bytes) and ENCRYPTION = not supported, then the terminator.
  std::string opts;
  // Two option entries of 5 bytes and the terminator come to 11, so VERSION data lies at 11 to 16
  // and ENCRYPTION at 17. Another option would move both offsets.
  const uint16_t dataStart = 5 + 5 + 1;
  opts += '\x00';
  opts += static_cast<char>(dataStart >> 8);
  opts += static_cast<char>(dataStart & 0xFF);
  // The explicit length matters here and in the similar lines: built from the bare literal, the
  // string would end at its first zero byte.
  opts += std::string("\x00\x06", 2);
  opts += '\x01';
  opts += static_cast<char>((dataStart + 6) >> 8);
  opts += static_cast<char>((dataStart + 6) & 0xFF);
  opts += std::string("\x00\x01", 2);
  opts += '\xFF';
  opts += std::string("\x10\x00\x07\xD0\x00\x00", 6);
  opts += '\x02';
  return opts;
}

// Builds a 13-byte token: the type, the status low byte first, and ten zero bytes.
std::string Done(uint16_t status = 0) {
  std::string d("\xFD", 1);
  d += static_cast<char>(status & 0xFF);
  d += static_cast<char>(status >> 8);
  d += std::string(2 + 8, '\0');  // current command, row count
  return d;
}

std::string LoginAck() {
  const std::u16string prog = u"fake";
  std::string body;
  body += '\x01';                              // interface: SQL
  body += std::string("\x74\x00\x00\x04", 4);  // TDS 7.4
  body += static_cast<char>(prog.size());
  for (char16_t c : prog) {
    body += static_cast<char>(c & 0xFF);
    body += static_cast<char>(c >> 8);
  }
  body += std::string("\x10\x00\x00\x00", 4);  // program version
  std::string token("\xAD", 1);
  // The length counts the body alone, without the token byte and these two bytes. With the
  // four-character name it is 1 + 4 + 1 + 8 + 4 = 18.
  token += static_cast<char>(body.size() & 0xFF);
  token += static_cast<char>(body.size() >> 8);
  // The closing DONE ends the login response; without it the client would go on waiting for more
  // tokens.
  return token + body + Done();
}

}  // namespace

FakeTdsServer::FakeTdsServer(Mode mode) : mode_(mode) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then writes the choice back into addr,
  // so test runs in parallel don't collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake TDS server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeTdsServer::~FakeTdsServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // After this join no one adds to workers_ or clientFds_ any more, so the loops below see the
  // final lists.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting the sockets down wakes workers blocked in read. The lock is released before they
    // are joined, because a worker may need mu_ to finish its current message.
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  // Closed only after the workers have ended; an earlier close could let the system give the same
  // number to another socket while a worker still uses it.
  for (int fd : clientFds_) ::close(fd);
}

void FakeTdsServer::AcceptLoop() {
  // Bounded: a test makes a handful of connections.
  for (int accepted = 0; accepted < 64 && !stop_; ++accepted) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    clientFds_.push_back(fd);
    // The worker gets its own copy of fd. Its thread object stays in workers_ until the destructor
    // joins it, even if the connection ends early.
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeTdsServer::Serve(int fd) {
  uint8_t type = 0;
  std::string payload;
  while (!stop_ && ReadMessage(fd, type, payload)) {
    // Keeps reading and discarding, so the client sees an open connection that never answers
    // rather than a closed one.
    if (mode_ == Mode::kSilent) continue;
    if (type == kPreLogin) {
      if (!SendMessage(fd, kReply, PreLoginReply())) return;
    } else if (type == kLogin7) {
      Login login{LoginField(payload, 1), LoginField(payload, 2, true), LoginField(payload, 8), LoginField(payload, 3),
                  LoginField(payload, 4)};
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Keeps the first login; a driver that reconnects doesn't overwrite what the test is about
        // to inspect.
        if (!login_) login_ = login;
      }
      cv_.notify_all();
      if (mode_ == Mode::kCaptureLogin) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (!SendMessage(fd, kReply, LoginAck())) return;
    } else if (type == kSqlBatch) {
      // TDS 7.2+ batches start with a block of headers of the given length.
      size_t skip = payload.size() >= 4 ? static_cast<uint8_t>(payload[0]) | (static_cast<uint8_t>(payload[1]) << 8) |
                                              (static_cast<uint8_t>(payload[2]) << 16) |
                                              (static_cast<uint32_t>(static_cast<uint8_t>(payload[3])) << 24)
                                        : 0;
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The clamp keeps substr from throwing when the stated length exceeds the payload; an
        // empty batch is recorded then. Recording comes before the reply, so a client that has its
        // answer will find the batch in Batches().
        batches_.push_back(Utf16LeToUtf8(payload.substr(std::min(skip, payload.size()))));
        reply = batchReply_.empty() ? Done() : batchReply_;
      }
      if (!SendMessage(fd, kReply, reply)) return;
    } else if (type == kAttention) {
      // Differs from the other DONE replies in its status alone, sent as bytes 20 00.
      if (!SendMessage(fd, kReply, Done(0x0020))) return;
    } else {
      if (!SendMessage(fd, kReply, Done())) return;
    }
  }
}

std::optional<FakeTdsServer::Login> FakeTdsServer::WaitForLogin(int seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers a login that arrived before the call as well as spurious wake-ups. On
  // timeout login_ is still empty, and that is what the caller gets.
  cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return login_.has_value(); });
  return login_;
}

void FakeTdsServer::SetBatchReply(std::string tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  // Applies to batches handled after this point. An empty string brings back the plain DONE.
  batchReply_ = std::move(tokens);
}

std::vector<std::string> FakeTdsServer::Batches() {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy made under the lock, so the test can walk through it while workers go on
  // recording.
  return batches_;
}

}  // namespace quorvel::testing
