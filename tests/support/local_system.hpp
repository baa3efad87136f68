// Small readings of the local machine for tests: a free loopback port and
// this process's resident memory.
#pragma once

#include <cstdint>

namespace quorvel::testing {

// A loopback port that nobody listened on a moment ago (0 if none could be
// had).
uint16_t UnusedLoopbackPort();

// Resident memory of this process, in bytes.
long ResidentBytes();

}  // namespace quorvel::testing
