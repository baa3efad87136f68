// The counters that the database layer keeps up to date for CurrentDbStats.
#pragma once

#include <atomic>
#include <cstdint>

#include "db/driver/driver.hpp"

namespace quorvel::db {

struct StatsCounters {
  std::atomic<int64_t> idleConnections{0};
  std::atomic<int64_t> waiting{0};
  std::atomic<uint64_t> waitsTotal{0};
  std::atomic<uint64_t> waitTimeouts{0};
  std::atomic<int64_t> openCursors{0};
  std::atomic<int64_t> openTransactions{0};
};

StatsCounters& Counters();

// Adds `delta` to a gauge for as long as it lives.
class CountedIn {
 public:
  explicit CountedIn(std::atomic<int64_t>& gauge) : gauge_(&gauge) { gauge_->fetch_add(1, std::memory_order_relaxed); }
  ~CountedIn() {
    if (gauge_) gauge_->fetch_sub(1, std::memory_order_relaxed);
  }
  CountedIn(const CountedIn&) = delete;
  CountedIn& operator=(const CountedIn&) = delete;

 private:
  std::atomic<int64_t>* gauge_;
};

}  // namespace quorvel::db
