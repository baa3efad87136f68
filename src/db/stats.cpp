// The counters behind CurrentDbStats.
#include "db/stats.hpp"

#include "db/stats_internal.hpp"

namespace quorvel::db {

// Keeps one process-wide set of counters, which Counters() hands out by reference for updating,
// and copies it into a plain snapshot.
StatsCounters& Counters() {
  static StatsCounters counters;
  return counters;
}

DbStats CurrentDbStats() {
  const StatsCounters& c = Counters();
  DbStats s;
  s.connectionsOpen = driver::OpenConnections();
  s.connectionsInUse = s.connectionsOpen - c.idleConnections.load(std::memory_order_relaxed);
  // The two counts are read at different moments: 3 open less 4 idle must show 0, not -1.
  if (s.connectionsInUse < 0) s.connectionsInUse = 0;
  s.waiting = c.waiting.load(std::memory_order_relaxed);
  s.waitsTotal = c.waitsTotal.load(std::memory_order_relaxed);
  s.waitTimeouts = c.waitTimeouts.load(std::memory_order_relaxed);
  s.openCursors = c.openCursors.load(std::memory_order_relaxed);
  s.openTransactions = c.openTransactions.load(std::memory_order_relaxed);
  return s;
}

}  // namespace quorvel::db
