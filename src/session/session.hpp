// The process-wide session table: session records (DbSession), their ids,
// lookup and removal, and the sweep of sessions older than 24 hours.
//
// Locks: the table lock guards the map and is held only for single table
// steps, never across a database call and never while waiting for a session
// lock. Each DbSession has its own lock (`mu`), which an operation holds from
// lookup to finished answer. A session lock may be held while the table lock
// is taken, never the reverse.
//
// A record leaving the table (Remove, the sweep) is released after the table
// lock is let go, so that a last reference never closes database connections
// while the table is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "db/handle.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "session/activity.hpp"

namespace quorvel::session {

// A reading of the clock: wall time for the log, and the monotonic time
// since the process started for ages.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::nanoseconds mono{0};
};

// Thread safety: Now() may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() = 0;
};

// The real clocks: the system's wall clock and the steady clock measured
// from the start of the process.
Clock& SystemClock();

// "2026-12-15 16:04:05.123456789 +0000 UTC m=+7200.000123456": local wall
// time (fraction without trailing zeros), zone offset, zone abbreviation (the
// offset again when the zone has no name of letters), and the monotonic
// seconds since process start with nine decimals.
std::string FormatInstant(const Instant& instant);

// A source of uniformly random bytes.
// Thread safety: Fill() may be called from any thread.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Fill(uint8_t* out, size_t size) = 0;
};

// The kernel's cryptographically secure generator (getrandom(2)), read in
// blocks into a per-thread buffer to keep the system calls rare.
RandomSource& SystemRandom();

// The session lock: a task waits for it without holding a thread, in
// arrival order (runtime/async_mutex.hpp).
using SessionMutex = runtime::AsyncMutex;

// One client's session. Destroyed with its last reference: the cursor is
// closed, an open transaction rolled back and the handle closed, in that
// order (the members are destroyed in reverse order of declaration).
struct DbSession {
  std::unique_ptr<db::Handle> Db;    // the session's database handle; empty until Login stores it
  std::unique_ptr<db::Tx> Tx;        // the open transaction, or empty
  std::unique_ptr<db::Cursor> Rows;  // the cursor for Fetch, or empty
  Instant Created;                   // set before the record is published; never changed
  SessionMutex mu;                   // the session lock
  // When a request last named the session (monotonic, since the process
  // started), for the idle time-out.
  std::atomic<int64_t> lastUsedNanos{0};
  CancelSource ended;  // fired when the session is ended from outside: the statement running on it is cancelled
  // The admin side's name for the session (not its id, which is a
  // credential); set before the record is published, never changed.
  uint64_t handle = 0;
  SessionActivity activity;  // what the admin side reads, without the session lock
};

// Ends what a session holds, as Logout does: the cursor closed, an open
// transaction rolled back, the handle closed (Db emptied, so that a request
// still waiting for the session finds none). `locked`: the caller holds the
// session lock; it is let go at the end either way.
runtime::Task<void> ReleaseSessionResources(std::shared_ptr<DbSession> session, bool locked);

// Thread safety: every member may be called from any thread.
class SessionTable {
 public:
  explicit SessionTable(Clock& clock = SystemClock(), RandomSource& random = SystemRandom());
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Draws ids until one is free, stores a new record under it (all under the
  // table lock), logs "session created <id>" and returns both.
  std::pair<std::string, std::shared_ptr<DbSession>> GetNewSessionID();
  // The record, or null when no entry has that id.
  std::shared_ptr<DbSession> Lookup(std::string_view id);
  // Removes the entry if there is one; closes nothing itself (the record's
  // resources go with its last reference, which may be a running operation).
  void Remove(std::string_view id);
  // Logs its start line, then removes the entries whose monotonic age exceeds
  // 24 hours, logging each. Never waits for a session lock; what a removed
  // session holds is released in the background once no request works on it.
  void CleanupZombieSeseion();
  // Records that a request names the session now (for the idle time-out).
  void Touch(DbSession& session);
  // Removes the sessions no request has named for longer than `idle` and
  // that no request works on now, logging each as the sweep does, and
  // releases what they hold in the background.
  void RemoveIdle(std::chrono::nanoseconds idle);
  // Removes every session, handing back the records.
  std::vector<std::shared_ptr<DbSession>> TakeAll();

  // For the admin side: every record with the first characters of its id
  // (as many as the access log shows), taken in one step under the table
  // lock; no session lock is taken.
  struct Listed {
    std::shared_ptr<DbSession> session;
    std::string idPrefix;
  };
  std::vector<Listed> List();
  // The record whose handle is `handle` and its id, or a null record.
  // Scans the table under its lock: for operators, not for requests.
  std::pair<std::string, std::shared_ptr<DbSession>> FindByHandle(uint64_t handle);
  // A reading of the table's clock.
  Instant Now() { return clock_.Now(); }
  size_t Size();

  // For operators: sessions now, and those removed by the sweep and by the
  // idle timeout since start.
  struct Stats {
    int64_t sessions = 0;
    uint64_t removedBySweep = 0;
    uint64_t removedByIdleTimeout = 0;
  };
  Stats CurrentStats();

 private:
  // Lets lookups take a string_view without making a std::string.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const noexcept {
      return std::hash<std::string_view>{}(id);
    }
  };

  Clock& clock_;
  RandomSource& random_;  // used under mu_
  std::mutex mu_;         // the table lock
  std::unordered_map<std::string, std::shared_ptr<DbSession>, IdHash, std::equal_to<>>
      map_;  // GUARDED_BY(mu_)
  uint64_t removedBySweep_ = 0;        // GUARDED_BY(mu_)
  uint64_t removedByIdleTimeout_ = 0;  // GUARDED_BY(mu_)
  uint64_t lastHandle_ = 0;            // GUARDED_BY(mu_)
};

// The table of the process: created on first call, never destroyed (threads
// still serving at exit may hold it).
SessionTable& sessionMap();

// The 62 characters of a session id.
inline constexpr std::string_view kSessionIdAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kSessionIdLength = 12;
// How much of a session id operators may see (the access log, the admin
// side): enough to follow a client, far too little to take its session.
inline constexpr size_t kShownIdPrefix = 4;

// `length` bytes drawn uniformly by position from `charset` (a byte listed
// twice is drawn twice as often); draws that would favour some positions are
// thrown away and drawn again, so there is no modulo bias. An empty charset
// gives an empty text.
std::string StringWithCharset(size_t length, std::string_view charset);
std::string StringWithCharset(size_t length, std::string_view charset, RandomSource& random);

// Shorthands on sessionMap().
std::pair<std::string, std::shared_ptr<DbSession>> GetNewSessionID();
std::shared_ptr<DbSession> LookupSession(std::string_view id);
void RemoveSession(std::string_view id);
void CleanupZombieSeseion();

// Removes every session and releases what each holds: cursors closed, open
// transactions rolled back, database connections closed, after any request
// still working on a session has finished (waiting at most `grace` for
// those; a session still busy after that is left to the end of the process,
// whose closing connections end its transaction without committing it);
// then closes the idle connections of every pool. Blocks; for the stop of the
// process, on a thread that is not an I/O thread, after the server has
// stopped taking requests.
void CloseAllSessions(std::chrono::milliseconds grace = std::chrono::seconds(5));

// Starts removing sessions unused for Globals.SessionIdleTimeoutSeconds
// (nothing when that is 0). Once; later calls do nothing.
void StartIdleTimeout();

using SessionStats = SessionTable::Stats;
SessionStats CurrentSessionStats();

// Runs `sweep` on a thread of its own: first after `first`, then every
// `every`, measured on the steady clock. Destroying the timer stops it
// without waiting out the current pause (a running sweep is finished).
class SweepTimer {
 public:
  SweepTimer(std::function<void()> sweep, std::chrono::nanoseconds first,
             std::chrono::nanoseconds every);
  ~SweepTimer();
  SweepTimer(const SweepTimer&) = delete;
  SweepTimer& operator=(const SweepTimer&) = delete;

 private:
  void Run(std::chrono::nanoseconds first, std::chrono::nanoseconds every);

  std::function<void()> sweep_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // GUARDED_BY(mu_)
  std::thread thread_;
};

// Starts the process's sweep timer (once; later calls do nothing): the first
// sweep of sessionMap() 7200 s from now, then one every 600 s, so that
// sessions older than 24 hours really go.
void StartSweepTimer();

}  // namespace quorvel::session
