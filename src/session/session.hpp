// The process-wide session table: session records (DbSession), their ids,
// lookup and removal, and the sweep of sessions older than 24 hours.
//
// Locks: the table lock guards the map and is held only for single table
// steps, never across a database call and never while waiting for a session
// lock. Each DbSession has its own lock (`mu`), which an operation holds from
// lookup to finished answer. A session lock may be held while the table lock
// is taken, never the reverse.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/handle.hpp"

namespace quorvel::session {

// A reading of the clock: wall time for the log, and the monotonic time
// since the process started for ages.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::nanoseconds mono{0};
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() = 0;
};

// The real clocks.
Clock& SystemClock();

// One client's session. Destroyed with its last reference: the cursor is
// closed, an open transaction rolled back and the handle closed, in that
// order (the members are destroyed in reverse order of declaration).
struct DbSession {
  std::unique_ptr<db::Handle> Db;    // the session's database handle; empty until Login stores it
  std::unique_ptr<db::Tx> Tx;        // the open transaction, or empty
  std::unique_ptr<db::Cursor> Rows;  // the cursor for Fetch, or empty
  Instant Created;                   // never changed
  std::mutex mu;                     // the session lock
};

class SessionTable {
 public:
  explicit SessionTable(Clock& clock = SystemClock());

  // Draws ids until one is free, stores a new record under it (all under the
  // table lock), logs "session created <id>" and returns both.
  std::pair<std::string, std::shared_ptr<DbSession>> GetNewSessionID();
  // The record, or null when no entry has that id.
  std::shared_ptr<DbSession> Lookup(std::string_view id);
  // Removes the entry if there is one; closes nothing.
  void Remove(std::string_view id);
  // Removes the entries older than 24 hours, logging each.
  void CleanupZombieSeseion();
  size_t Size();

 private:
  Clock& clock_;
  std::mutex mu_;  // the table lock
  std::unordered_map<std::string, std::shared_ptr<DbSession>> map_;  // GUARDED_BY(mu_)
};

// The table of the process.
SessionTable& sessionMap();

// `length` bytes drawn uniformly by position from `charset` with a
// cryptographically secure source (rejection sampling, no modulo bias).
std::string StringWithCharset(size_t length, std::string_view charset);

// Shorthands on sessionMap().
std::pair<std::string, std::shared_ptr<DbSession>> GetNewSessionID();
std::shared_ptr<DbSession> LookupSession(std::string_view id);
void RemoveSession(std::string_view id);
void CleanupZombieSeseion();

// Starts the sweep timer thread: the first sweep 7200 s from now, then one
// every 600 s.
void StartSweepTimer();

}  // namespace quorvel::session
