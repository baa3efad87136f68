// Whether the database can be reached now, for the readiness check of the
// admin listener: a connection is opened with the configured driver and
// connection string, and a transaction begun and rolled back on it.
#pragma once

#include <chrono>

#include "base/status.hpp"

namespace quorvel::db {

// Blocks for at most `timeout`; never call it on an I/O thread. Ok when a
// connection could be had in time; otherwise the driver's error, or a text
// saying that none came in time. Reads Globals (DBType, ConnStr).
//
// One attempt at a time: a caller that comes while an earlier attempt is
// still running (a database that does not answer) waits for that one rather
// than starting another, so a stream of checks never piles up connections.
Status ProbeDatabase(std::chrono::milliseconds timeout);

}  // namespace quorvel::db
