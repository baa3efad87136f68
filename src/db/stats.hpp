// Counts of the database layer's resources, for operators (metrics, health).
// Read at any moment from any thread; each figure is exact on its own, but
// two figures read one after the other may belong to slightly different
// moments.
#pragma once

#include <cstdint>

namespace quorvel::db {

struct DbStats {
  int64_t connectionsOpen = 0;   // database connections the process holds
  int64_t connectionsInUse = 0;  // of those, taken by a statement, a cursor or a transaction
  int64_t waiting = 0;           // statements waiting for a connection right now
  uint64_t waitsTotal = 0;       // statements that have had to wait for a connection
  uint64_t waitTimeouts = 0;     // of those, the ones that gave up (db_wait_timeout)
  int64_t openCursors = 0;       // cursors not yet at their end (Query, QueryRows, login checks)
  int64_t openTransactions = 0;  // transactions begun and not yet ended
};

DbStats CurrentDbStats();

}  // namespace quorvel::db
