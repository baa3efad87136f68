// The password-guessing check (bench/login_guessing.sh): several keep-alive
// connections from 127.0.0.1 send wrong passwords for a while, as fast as
// the server answers; meanwhile a client bound to 127.0.0.2 logs in with the
// right password once a second, and halfway through the guesser itself sends
// the right password. Reports the guesser's answers per second after its
// first free failures, the other address's login times, and whether the
// right password worked. Loopback only; bounded in time (sending stops after
// --seconds, answers still outstanding are waited for at most --grace).
//
//   login_guessing --port P [--mode table|basic] [--connections 4]
//                  [--seconds 30] [--free 20] [--grace 60]
//                  [--auth-wrong 'Basic ...'] [--auth-right 'Basic ...']
//
// --mode table: Login with uid alice and a wrong pwd (the password table);
// --mode basic: Login with a wrong Authorization header (--auth-wrong).
// Prints "key value" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string mode = "table";
  int connections = 4;
  int seconds = 30;
  int free = 20;
  int grace = 60;
  std::string authWrong;
  std::string authRight;
};
Options g;

enum class Verdict { kRefused, kLoggedIn, kThrottled, kOther, kNoAnswer };

// A blocking connection from `local` to 127.0.0.1:port; -1 on failure.
int Connect(const char* local, int timeoutSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, local, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(g.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string LoginRequest(bool right) {
  std::string pwd = g.mode == "table" ? (right ? "secret" : "wrong") : "unused";
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Login "
      "xmlns=\"http://tempuri.org/\"><udid>bench</udid><uid>alice</uid><pwd>" +
      pwd + "</pwd></Login></soap:Body></soap:Envelope>";
  std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
      "SOAPAction: \"http://tempuri.org/Login\"\r\n";
  if (g.mode == "basic") head += "Authorization: " + (right ? g.authRight : g.authWrong) + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `request` on `fd` and reads one reply; `close` is set when the
// server will close the connection after it.
Verdict Exchange(int fd, const std::string& request, bool& close) {
  close = true;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return Verdict::kNoAnswer;
  std::string got;
  char buffer[8192];
  size_t headEnd = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = got.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        if (at == std::string::npos || at > headEnd) return Verdict::kOther;
        length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
        close = got.find("Connection: close") < headEnd;
      }
    }
    if (headEnd != std::string::npos && got.size() >= headEnd + 4 + length) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return Verdict::kNoAnswer;
    got.append(buffer, size_t(n));
  }
  const int status = std::atoi(got.c_str() + 9);
  if (status == 401) return Verdict::kRefused;
  if (status == 429 || got.find("too many login attempts") != std::string::npos) return Verdict::kThrottled;
  if (status != 200) return Verdict::kOther;
  if (got.find("<faultstring>auth to ") != std::string::npos) return Verdict::kRefused;
  if (got.find("<result>true</result>") != std::string::npos) return Verdict::kLoggedIn;
  return Verdict::kOther;
}

// One login on a fresh connection from `local`; its time in ms, or -1.
double TimedLogin(const char* local, bool right, Verdict& verdict) {
  Clock::time_point start = Clock::now();
  int fd = Connect(local, g.grace);
  verdict = Verdict::kNoAnswer;
  if (fd < 0) return -1;
  bool close = false;
  verdict = Exchange(fd, LoginRequest(right), close);
  ::close(fd);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bench::OptionParser parser;
  parser.Int("--port", g.port)
      .Text("--mode", g.mode)
      .Int("--connections", g.connections)
      .Int("--seconds", g.seconds)
      .Int("--free", g.free)
      .Int("--grace", g.grace)
      .Text("--auth-wrong", g.authWrong)
      .Text("--auth-right", g.authRight);
  if (!parser.Parse(argc, argv) || g.port == 0 || (g.mode != "table" && g.mode != "basic")) {
    std::fprintf(stderr, "usage: login_guessing --port P [--mode table|basic] [--connections N] [--seconds S]\n");
    return 2;
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + std::chrono::seconds(g.seconds);
  std::mutex mu;
  // Seconds since start of every answer to 127.0.0.1's guesses (refusals,
  // and refusals unchecked when too many wait).
  std::vector<double> answers;
  std::atomic<int> unexpected{0}, throttled{0}, lost{0};

  std::vector<std::thread> guessers;
  for (int c = 0; c < g.connections; ++c) {
    guessers.emplace_back([&] {
      const std::string request = LoginRequest(false);
      int fd = -1;
      while (Clock::now() < stop) {
        if (fd < 0) fd = Connect("127.0.0.1", g.grace);
        if (fd < 0) {
          ++lost;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        bool close = false;
        Verdict v = Exchange(fd, request, close);
        if (v == Verdict::kNoAnswer) ++lost;
        if (v == Verdict::kThrottled) ++throttled;
        if (v == Verdict::kOther || v == Verdict::kLoggedIn) ++unexpected;
        if (v == Verdict::kRefused || v == Verdict::kThrottled) {
          std::lock_guard<std::mutex> lock(mu);
          answers.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        if (close || v == Verdict::kNoAnswer) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }

  // The guesser's right password, halfway through.
  double rightMs = -1;
  Verdict rightVerdict = Verdict::kNoAnswer;
  std::thread right([&] {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(g.seconds * 500));
    rightMs = TimedLogin("127.0.0.1", true, rightVerdict);
  });

  // Another address, once a second.
  std::vector<double> other, otherInOrder;
  int otherFailed = 0;
  for (Clock::time_point next = start + std::chrono::seconds(1); next < stop; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    Verdict v;
    double ms = TimedLogin("127.0.0.2", true, v);
    otherInOrder.push_back(ms);
    if (v == Verdict::kLoggedIn) {
      other.push_back(ms);
    } else {
      ++otherFailed;
    }
  }
  for (auto& t : guessers) t.join();
  right.join();

  std::sort(answers.begin(), answers.end());
  std::sort(other.begin(), other.end());
  std::printf("mode %s\n", g.mode.c_str());
  std::printf("connections %d\n", g.connections);
  std::printf("guessing_seconds %d\n", g.seconds);
  std::printf("answers %zu\n", answers.size());
  std::printf("throttled_unchecked %d\n", throttled.load());
  std::printf("unexpected_answers %d\n", unexpected.load());
  std::printf("lost %d\n", lost.load());
  if (answers.size() > size_t(g.free)) {
    const double limitAt = answers[g.free - 1];
    const double after = double(answers.size() - g.free);
    const double span = std::max(answers.back(), double(g.seconds)) - limitAt;
    // The most answers in any one second after the limit was reached.
    size_t busiest = 0;
    for (size_t i = g.free, j = g.free; i < answers.size(); ++i) {
      while (answers[i] - answers[j] >= 1.0) ++j;
      busiest = std::max(busiest, i - j + 1);
    }
    std::printf("free_failures_done_at_s %.3f\n", limitAt);
    std::printf("answers_after_limit %.0f\n", after);
    std::printf("answers_per_second_after_limit %.3f\n", after / span);
    std::printf("busiest_second_after_limit %zu\n", busiest);
    std::printf("answer_times_after_limit_s");
    for (size_t i = g.free; i < answers.size(); ++i) std::printf(" %.2f", answers[i]);
    std::printf("\n");
  }
  std::printf("other_address_logins %zu\n", other.size());
  std::printf("other_address_failed %d\n", otherFailed);
  if (!other.empty()) {
    std::printf("other_address_login_ms_median %.1f\n", other[other.size() / 2]);
    std::printf("other_address_login_ms_max %.1f\n", other.back());
    std::printf("other_address_login_ms_each");
    for (double ms : otherInOrder) std::printf(" %.1f", ms);
    std::printf("\n");
  }
  std::printf("right_password %s\n", rightVerdict == Verdict::kLoggedIn ? "worked" : "FAILED");
  std::printf("right_password_ms %.0f\n", rightMs);
  return 0;
}
