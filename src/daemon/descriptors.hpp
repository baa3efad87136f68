// The descriptor limit. Service managers and login shells start processes
// with a soft limit of 1024, far below what a server of a thousand clients
// needs (an HTTP connection, and a database connection or more, per client);
// the hard limit is usually much higher and may be taken without privilege.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::daemon {

struct DescriptorLimit {
  rlim_t before = 0;  // the soft limit the process was started with
  rlim_t now = 0;     // the soft limit it runs with
  std::string error;  // why raising failed, when it did
};

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// fs.nr_open when the hard limit is unlimited).
DescriptorLimit RaiseDescriptorLimit();

// What the configured load takes: a descriptor per HTTP connection and per
// database connection, plus a margin for listeners, the log, the event
// loops and database files.
struct DescriptorBudget {
  int64_t httpConnections = 0;
  int64_t dbConnections = 0;
  static constexpr int64_t kMargin = 64;
  int64_t Needed() const { return httpConnections + dbConnections + kMargin; }
};

// The log line that warns of a limit below `budget`, or nothing when the
// limit suffices.
std::optional<std::string> LowDescriptorWarning(const DescriptorLimit& limit,
                                                const DescriptorBudget& budget);

}  // namespace quorvel::daemon
