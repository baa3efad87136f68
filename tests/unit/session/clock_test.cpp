// The text form of a clock reading in the sweep's log line, in several
// zones, and the real clocks.
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quorvel::session {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets TZ for one test and puts the previous value back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             nanoseconds fraction = 0ns) {
  return system_clock::time_point(duration_cast<system_clock::duration>(
      sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) +
      seconds(s) + fraction));
}

TEST_F(ZoneTest, FormatsReadingsExactly) {
  const auto noon = Utc(2026, 12, 15, 16, 4, 5);
  struct Case {
    const char* zone;
    system_clock::time_point wall;
    nanoseconds mono;
    const char* want;
  } cases[] = {
      {"UTC", noon + 123456789ns, 7200s + 123456ns,
       "2026-12-15 16:04:05.123456789 +0000 UTC m=+7200.000123456"},
      // Trailing zeros of the fraction go, and the point with them at zero.
      {"UTC", noon + 120ms, 0ns, "2026-12-15 16:04:05.12 +0000 UTC m=+0.000000000"},
      {"UTC", noon, 1ns, "2026-12-15 16:04:05 +0000 UTC m=+0.000000001"},
      {"UTC", noon + 1ns, 90s, "2026-12-15 16:04:05.000000001 +0000 UTC m=+90.000000000"},
      {"UTC", noon, -1500ms, "2026-12-15 16:04:05 +0000 UTC m=-1.500000000"},
      // Local time east of UTC, across a year boundary.
      {"XST-5:30", noon, 1s, "2026-12-15 21:34:05 +0530 XST m=+1.000000000"},
      {"XST-5:30", Utc(2026, 12, 31, 20, 0, 0), 1s, "2027-01-01 01:30:00 +0530 XST m=+1.000000000"},
      // Daylight saving time: the abbreviation and offset of that moment.
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2026, 7, 1, 12, 0, 0), 1s,
       "2026-07-01 14:00:00 +0200 CEST m=+1.000000000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2026, 1, 1, 12, 0, 0), 1s,
       "2026-01-01 13:00:00 +0100 CET m=+1.000000000"},
      // A zone without a name of letters: its offset stands in for it.
      {"<-03>3", noon, 1s, "2026-12-15 13:04:05 -0300 -0300 m=+1.000000000"},
      {"<+0545>-5:45", noon, 1s, "2026-12-15 21:49:05 +0545 +0545 m=+1.000000000"},
      // Before 1970 the fraction still counts forward within the second.
      {"UTC", Utc(1969, 12, 31, 23, 59, 59, 250ms), 1s,
       "1969-12-31 23:59:59.25 +0000 UTC m=+1.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    SetZone(c.zone);
    EXPECT_EQ(FormatInstant(Instant{c.wall, c.mono}), c.want);
  }
}

TEST(SystemClockTest, MonotonicPartCountsUpFromProcessStart) {
  Instant first = SystemClock().Now();
  Instant second = SystemClock().Now();
  EXPECT_GE(first.mono, 0ns);
  EXPECT_GE(second.mono, first.mono);
  // The wall part is the system's clock.
  EXPECT_LT(abs(system_clock::now() - second.wall), 1h);
}

}  // namespace
}  // namespace quorvel::session
