// Small readings of the local machine for tests: a free loopback port, a
// listening one, and this process's resident memory.
#pragma once

#include <cstdint>

namespace quorvel::testing {

// A loopback port that nobody listened on a moment ago (0 if none could be
// had).
uint16_t UnusedLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool AcceptsConnections(uint16_t port);

// Resident memory of this process, in bytes.
long ResidentBytes();

}  // namespace quorvel::testing
