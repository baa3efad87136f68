/*
 * Records requests and refusals, then checks the counters through the text that Scrape returns,
 * picking out single series with Line. The counters belong to the process and outlive a test, so
 * each test calls Enable first and works on an operation of its own. The first test expects exact
 * values and needs series nobody has touched before, while the second compares a scrape from
 * before its threads with one from after.
 */
#include "metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The line of `series` in the scraped text, value included.
std::string Line(const std::string& text, const std::string& series) {
  // The line feed in front and the blank behind make the whole series name match, not a part of a
  // longer one. A series on the very first line of the text would not be found.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  // Skips the line feed at `at`: with `at` 10 and the next line feed at 30, the result is the 19
  // characters from 11 on.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(Metrics, RequestsAreCountedAndTimedIntoTheirBuckets) {
  Enable();
  const std::string before = Scrape();
  // The series is already listed with 0 before anything has been recorded for it.
  EXPECT_EQ(Line(before, "quorvel_requests_total{operation=\"QueryRows\",outcome=\"false\"}"),
            "quorvel_requests_total{operation=\"QueryRows\",outcome=\"false\"} 0");
  RecordRequest(Operation::kQueryRows, Outcome::kFalse, 3ms);
  RecordRequest(Operation::kQueryRows, Outcome::kFalse, 40ms);
  RecordRefusal(401);
  const std::string after = Scrape();
  EXPECT_EQ(Line(after, "quorvel_requests_total{operation=\"QueryRows\",outcome=\"false\"}"),
            "quorvel_requests_total{operation=\"QueryRows\",outcome=\"false\"} 2");
  const std::string bucket = "quorvel_request_duration_seconds_bucket{operation=\"QueryRows\",le=";
  // Buckets are cumulative. 3 ms lies above 0.0025 and within 0.005, and 40 ms joins it by 0.05,
  // which therefore counts both.
  EXPECT_EQ(Line(after, bucket + "\"0.0025\"}"), bucket + "\"0.0025\"} 0");
  EXPECT_EQ(Line(after, bucket + "\"0.005\"}"), bucket + "\"0.005\"} 1");
  EXPECT_EQ(Line(after, bucket + "\"0.05\"}"), bucket + "\"0.05\"} 2");
  EXPECT_EQ(Line(after, "quorvel_http_refused_total{status=\"401\"}"), "quorvel_http_refused_total{status=\"401\"} 1");
  // A request without an operation ends in the empty envelope only.
  EXPECT_THAT(after, Not(HasSubstr("operation=\"none\",outcome=\"true\"")));
  EXPECT_THAT(after, HasSubstr("# TYPE quorvel_db_connections_open gauge\n"));
  EXPECT_THAT(after, HasSubstr("# TYPE quorvel_sessions gauge\n"));
}

// Counts recorded on many threads, some of which end while others start
// and take over what they leave, add up to every record, none lost.
TEST(Metrics, CountsFromThreadsThatComeAndGoAddUp) {
  Enable();
  const std::string series = "quorvel_requests_total{operation=\"Fetch\",outcome=\"fault\"}";
  const std::string count = "quorvel_request_duration_seconds_count{operation=\"Fetch\"}";
  // Reads the number after the last blank. If the series is missing, Line gives "" and stoull
  // throws, which fails the test.
  auto value = [](const std::string& line) { return std::stoull(line.substr(line.rfind(' ') + 1)); };
  const uint64_t before = value(Line(Scrape(), series));
  const uint64_t countBefore = value(Line(Scrape(), count));
  constexpr int kRounds = 3, kThreads = 4, kEach = 20000;
  std::atomic<bool> stop{false};
  std::thread scraper([&] {
    while (!stop.load()) (void)Scrape();  // reading while they write
  });
  // Joining each round before the next means later threads start after earlier ones have ended, so
  // counts must survive their thread.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) RecordRequest(Operation::kFetch, Outcome::kFault, 1ms);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  // The scraper loops until it sees the flag, so this must come before its join.
  stop = true;
  scraper.join();
  const std::string after = Scrape();
  // Both series must grow by 3 * 4 * 20000 = 240000.
  EXPECT_EQ(value(Line(after, series)) - before, uint64_t(kRounds) * kThreads * kEach);
  EXPECT_EQ(value(Line(after, count)) - countBefore, uint64_t(kRounds) * kThreads * kEach);
}

}  // namespace
}  // namespace quorvel::metrics
