// Raising the descriptor limit and judging it against the configured load.
#include "daemon/descriptors.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorvel::daemon {
namespace {

// The most descriptors a process may have, whatever its limit says.
rlim_t KernelMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  // A file that can't be opened or parsed fails the extraction, so it ends in the fallback just as
  // a zero does.
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1024 * 1024;  // the kernel's default for nr_open
}

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit out;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.error = std::string("getrlimit: ") + std::strerror(errno);
    return out;
  }
  // Both start at the soft limit, so a failed raise still reports the limit in force.
  out.before = out.now = limit.rlim_cur;
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? KernelMaximum() : limit.rlim_max;
  // The soft limit is never lowered: with soft and hard both 4096 this returns with no error set.
  if (target <= limit.rlim_cur) return out;
  // The copy keeps rlim_max, since an unprivileged process can't raise a hard limit again once
  // lowered.
  rlimit raised = limit;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.error = std::string("setrlimit: ") + std::strerror(errno);
    return out;
  }
  out.now = target;
  return out;
}

std::optional<std::string> LowDescriptorWarning(const DescriptorLimit& limit,
                                                const DescriptorBudget& budget) {
  const int64_t needed = budget.Needed();
  // Infinity is tested first because, as the largest rlim_t, it would turn into -1 in the signed
  // cast and look too low.
  if (limit.now == RLIM_INFINITY || static_cast<int64_t>(limit.now) >= needed) return std::nullopt;
  std::string line = "descriptor limit " + std::to_string(limit.now) + " is low for " +
                     std::to_string(budget.httpConnections) + " HTTP connections and " +
                     std::to_string(budget.dbConnections) + " database connections (about " +
                     std::to_string(needed) + " descriptors); raise the hard limit (LimitNOFILE=)";
  // A failed raise is mentioned only when the limit falls short.
  if (!limit.error.empty()) line += "; raising the soft limit failed: " + limit.error;
  return line;
}

}  // namespace quorvel::daemon
