// The one percentile rule of the bench programs: the value at rank
// floor(p * n) of the sorted samples (0-based), 0 for no samples. run.sh
// applies the same rule to pgbench's per-transaction log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// REQUIRES: `sorted` is in ascending order.
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(sorted.size() - 1, rank)];
}

}  // namespace bench
