// The stalled-clients figure: holds many connections that stall (sending
// nothing, half a request head, or the start of a body that never ends) on
// one server, reopening each that the server closes, and meanwhile has a
// new client log in once a second and times the wait for its answer. Reads
// the server's resident memory before, at the peak, and a while after the
// stalled connections are gone. Loopback only; every phase is bounded.
//
//   stalled_clients PORT SERVER_PID [CONNECTIONS=2000] [HOLD_S=20] [AFTER_S=60]
//
// Prints "key value" lines: probes, wait_median_ms, wait_max_ms, held_max,
// reopened, rss_start_kib, rss_peak_kib, rss_after_kib, rss_after_ratio,
// anon_start_kib, anon_after_kib.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

uint16_t g_port = 0;

int Connect(bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A line of /proc/PID/status in KiB ("VmRSS", "RssAnon", "RssFile").
long StatusKiB(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

long RssKiB(int pid) { return StatusKiB(pid, "VmRSS"); }

const std::string kBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Login xmlns=\"http://tempuri.org/\">"
    "<uid>u</uid><pwd>p</pwd></Login></soap:Body></soap:Envelope>";

// One new client's login: the milliseconds until its whole answer, or -1.
long Probe() {
  auto started = Clock::now();
  int fd = Connect(true);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                        std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
  long result = -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
    if (got.rfind("HTTP/1.1 200", 0) == 0) {
      result = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    }
  }
  ::close(fd);
  return result;
}

// How the i-th stalled connection stalls.
std::string StallBytes(size_t i) {
  switch (i % 3) {
    case 0: return "";  // nothing at all
    case 1: return "POST / HTTP/1.1\r\nHost: x\r\nX-Slow: ";  // half a head
    default:  // a body that stops after 64 KiB of its declared megabyte
      return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(64 * 1024, ' ');
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID [CONNECTIONS] [HOLD_S] [AFTER_S]\n", argv[0]);
    return 2;
  }
  g_port = static_cast<uint16_t>(std::atoi(argv[1]));
  int pid = std::atoi(argv[2]);
  size_t connections = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
  int holdSeconds = argc > 4 ? std::atoi(argv[4]) : 20;
  int afterSeconds = argc > 5 ? std::atoi(argv[5]) : 60;

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < connections + 64) {
    std::fprintf(stderr, "needs %zu descriptors, may open %llu\n", connections + 64,
                 static_cast<unsigned long long>(limit.rlim_cur));
    return 2;
  }

  Probe();  // warm: the first login opens the database
  std::this_thread::sleep_for(milliseconds(500));
  long rssStart = RssKiB(pid);
  long anonStart = StatusKiB(pid, "RssAnon");

  std::vector<int> fds(connections, -1);
  std::vector<size_t> sent(connections, 0);
  std::atomic<bool> holding{true};
  std::atomic<long> rssPeak{rssStart};
  std::vector<long> waits;
  int failedProbes = 0;
  std::thread prober([&] {
    while (holding) {
      std::this_thread::sleep_for(milliseconds(1000));
      if (!holding) break;
      long waited = Probe();
      if (waited < 0) {
        ++failedProbes;
      } else {
        waits.push_back(waited);
      }
      rssPeak = std::max(rssPeak.load(), RssKiB(pid));
    }
  });

  size_t reopened = 0;
  size_t heldMax = 0;
  auto end = Clock::now() + std::chrono::seconds(holdSeconds);
  while (Clock::now() < end) {
    size_t held = 0;
    for (size_t i = 0; i < connections; ++i) {
      if (fds[i] < 0) {
        fds[i] = Connect(false);
        sent[i] = 0;
        if (fds[i] < 0) continue;
      }
      // Has the server ended it? Then it is opened again next round.
      char buffer[4096];
      ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
        ::close(fds[i]);
        fds[i] = -1;
        ++reopened;
        continue;
      }
      std::string stall = StallBytes(i);
      if (sent[i] < stall.size()) {
        ssize_t w = ::send(fds[i], stall.data() + sent[i], stall.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent[i] += static_cast<size_t>(w);
      }
      ++held;
    }
    heldMax = std::max(heldMax, held);
    rssPeak = std::max(rssPeak.load(), RssKiB(pid));
    std::this_thread::sleep_for(milliseconds(200));
  }
  holding = false;
  prober.join();
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(afterSeconds));
  long rssAfter = RssKiB(pid);
  long anonAfter = StatusKiB(pid, "RssAnon");
  long lastProbe = Probe();

  std::sort(waits.begin(), waits.end());
  std::printf("connections %zu\nhold_s %d\nafter_s %d\n", connections, holdSeconds, afterSeconds);
  std::printf("probes %zu\nprobes_failed %d\n", waits.size(), failedProbes);
  std::printf("wait_median_ms %ld\nwait_max_ms %ld\n", waits.empty() ? -1 : waits[waits.size() / 2],
              waits.empty() ? -1 : waits.back());
  std::printf("wait_after_ms %ld\n", lastProbe);
  std::printf("held_max %zu\nreopened %zu\n", heldMax, reopened);
  std::printf("rss_start_kib %ld\nrss_peak_kib %ld\nrss_after_kib %ld\n", rssStart, rssPeak.load(), rssAfter);
  std::printf("rss_after_ratio %.2f\n", rssStart > 0 ? static_cast<double>(rssAfter) / rssStart : 0.0);
  // Of which anonymous memory (the heap, stacks); the rest is the program's
  // own pages, which code run for the first time during the peak adds.
  std::printf("anon_start_kib %ld\nanon_after_kib %ld\n", anonStart, anonAfter);
  return 0;
}
