// The one percentile rule of the bench programs: the value at rank
// floor(p * n) of the sorted samples (0-based), 0 for no samples. run.sh
// applies the same rule to pgbench's per-transaction log. LatencyFields is
// the one way they print a latency distribution, so that run.sh reads every
// program's tail (p99, p99.9, the maximum, the replies over 50 ms) alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// REQUIRES: `sorted` is in ascending order.
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(sorted.size() - 1, rank)];
}

// A stall, for the reports: a reply slower than this.
inline constexpr double kStallMs = 50;

// "p50_ms=... p99_ms=... p999_ms=... max_ms=... over50=N" of latencies in
// milliseconds. REQUIRES: `sorted` is in ascending order.
inline std::string LatencyFields(const std::vector<double>& sorted) {
  auto over = static_cast<long>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), kStallMs));
  char buf[200];
  std::snprintf(buf, sizeof buf, "p50_ms=%.3f p99_ms=%.3f p999_ms=%.3f max_ms=%.3f over50=%ld",
                Percentile(sorted, 0.50), Percentile(sorted, 0.99), Percentile(sorted, 0.999),
                sorted.empty() ? 0.0 : sorted.back(), over);
  return buf;
}

}  // namespace bench
