// The real clocks behind session ages, and the text form of a clock reading
// that the sweep writes to the log.
#include "session/session.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace quorvel::session {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

steady_clock::time_point ProcessStart() {
  static const steady_clock::time_point start = steady_clock::now();
  return start;
}

// Fixes the start while the process is being loaded, not at the first use.
[[maybe_unused]] const steady_clock::time_point startAtLoad = ProcessStart();

class RealClock final : public Clock {
 public:
  Instant Now() override {
    Instant now;
    now.wall = std::chrono::system_clock::now();
    now.mono = std::chrono::duration_cast<nanoseconds>(steady_clock::now() - ProcessStart());
    return now;
  }
};

// "+hhmm" / "-hhmm" for an offset east of UTC in seconds.
std::string FormatOffset(long seconds) {
  char sign = seconds < 0 ? '-' : '+';
  long magnitude = seconds < 0 ? -seconds : seconds;
  char text[32];
  std::snprintf(text, sizeof text, "%c%02ld%02ld", sign, magnitude / 3600, magnitude % 3600 / 60);
  return text;
}

// Zones without a name of their own carry numeric abbreviations ("+03") or
// none at all; those are written as the offset.
bool IsZoneName(const char* abbreviation) {
  if (abbreviation == nullptr || abbreviation[0] == '\0') return false;
  char first = abbreviation[0];
  return !(first == '+' || first == '-' || (first >= '0' && first <= '9'));
}

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

std::string FormatInstant(const Instant& instant) {
  using namespace std::chrono;
  auto wallNs = time_point_cast<nanoseconds>(instant.wall);
  auto wallSeconds = floor<seconds>(wallNs);
  long long fraction = (wallNs - wallSeconds).count();  // 0 .. 999999999
  std::time_t t = static_cast<std::time_t>(wallSeconds.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);

  std::string out;
  out.reserve(64);
  char buf[64];
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02d %02d:%02d:%02d", year < 0 ? "-" : "",
                year < 0 ? -year : year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  out += buf;
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", fraction);
    std::string digits = buf;
    digits.erase(digits.find_last_not_of('0') + 1);
    out += digits;
  }
  std::string offset = FormatOffset(tm.tm_gmtoff);
  out += ' ';
  out += offset;
  out += ' ';
  out += IsZoneName(tm.tm_zone) ? std::string(tm.tm_zone) : offset;

  long long mono = instant.mono.count();
  unsigned long long magnitude =
      mono < 0 ? 0ULL - static_cast<unsigned long long>(mono) : static_cast<unsigned long long>(mono);
  std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", mono < 0 ? '-' : '+', magnitude / 1000000000ULL,
                magnitude % 1000000000ULL);
  out += buf;
  return out;
}

}  // namespace quorvel::session
