// The database connections of one driver, shared by every session of the
// process, in one of two modes:
//  - per session (`pool = session`): each session's handle keeps the
//    connections it used (at most two idle), as if it had a pool of its own;
//  - shared (`pool = shared`): idle connections belong to nobody; a session
//    borrows one per statement and holds it only for an open transaction or
//    cursor.
// In both modes `max_db_connections` bounds the connections the process
// holds. When all are taken, a request waits in arrival order, without a
// thread, until one is given back or `db_wait_timeout` passes. In per-session
// mode an idle connection of another session is closed to make room rather
// than waited for (its session opens a new one when it needs it).
//
// A connection handed from one session to another (shared mode) is made
// reusable first: no open transaction, no unread result, no changed setting
// that the client library reports; where that cannot be made sure, it is
// closed. Idle connections older than `db_idle_timeout` are closed.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/status.hpp"
#include "db/driver/driver.hpp"
#include "runtime/task.hpp"

namespace quorvel::db {

struct PoolSettings {
  bool shared = false;                                    // pool = shared
  int64_t maxConnections = 0;                             // max_db_connections: 0 = no limit
  std::chrono::milliseconds waitTimeout{30'000};          // db_wait_timeout
  std::chrono::milliseconds idleTimeout{0};               // db_idle_timeout: 0 = never
  std::chrono::milliseconds reconnectWait{0};             // db_reconnect_wait (used by Handle)
};

// Who keeps idle connections in per-session mode: a session's handle.
class PoolOwner {
 public:
  virtual ~PoolOwner() = default;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::shared_ptr<const driver::Driver> driver, PoolSettings settings);
  ~ConnectionPool();  // closes the idle connections
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const driver::Driver& driver() const { return *driver_; }
  const PoolSettings& settings() const { return settings_; }

  // A connection for `owner`: its own idle one (per-session mode), an idle
  // one (shared mode), a new one within the limit, or the next one given
  // back, waited for in arrival order up to the wait time-out (then an error
  // naming the setting). `fresh`: a new connection even if idle ones wait
  // (after a connection was found dead). A new connection that cannot be
  // opened is Status::ConnectionLost with the driver's text: nothing was
  // sent, and another try may find the database back.
  runtime::Task<StatusOr<std::unique_ptr<driver::Connection>>> Acquire(PoolOwner* owner, bool fresh = false);

  // As Acquire, but never waits: null when it would have to (a session that
  // holds a connection must not wait for a second one; see Handle).
  runtime::Task<std::unique_ptr<driver::Connection>> TryAcquire(PoolOwner* owner);

  // Gives a connection back: kept idle for `owner` (per-session mode) or for
  // anyone (shared mode, once made reusable), handed to the first waiter, or
  // closed when it is broken or not wanted.
  runtime::Task<void> Release(std::unique_ptr<driver::Connection> conn, PoolOwner* owner);

  // Closes a connection that must not be reused (it may still hold a
  // transaction, it broke). Never waits.
  void Discard(std::unique_ptr<driver::Connection> conn);

  // Gives a connection back without waiting: kept when the client library
  // says it is clean; closed otherwise. For destructors.
  void ReleaseNow(std::unique_ptr<driver::Connection> conn, PoolOwner* owner);

  // Closes the idle connections of `owner` (or, with null, every idle
  // connection: they are likely dead of the same cause as one found dead).
  void DropIdle(PoolOwner* owner);

  // The owner is going away: its idle connections are closed.
  void Forget(PoolOwner* owner);

  // Closes every idle connection and refuses new ones from now on; waiting
  // requests fail. Connections in use are closed as they come back.
  void Shutdown();

  // For tests and operators.
  int64_t OpenConnections();
  int64_t IdleConnections();
  int64_t Waiting();

  struct Waiter;
  void OnWaitTimeout(const std::shared_ptr<Waiter>& waiter);

 private:
  struct Idle {
    std::unique_ptr<driver::Connection> conn;
    PoolOwner* owner = nullptr;
    std::chrono::steady_clock::time_point since;
  };
  using IdleList = std::list<Idle>;  // oldest first
  using Closing = std::vector<std::unique_ptr<driver::Connection>>;  // closed after the lock

  // REQUIRES: mu_ held. Takes the most recently used idle connection of
  // `owner` (shared mode: of anyone), or nothing.
  std::unique_ptr<driver::Connection> TakeIdle(PoolOwner* owner);
  // REQUIRES: mu_ held. Removes one idle entry and hands out its connection
  // (its place still counted in open_).
  std::unique_ptr<driver::Connection> Unidle(IdleList::iterator it);
  // REQUIRES: mu_ held. Hands a slot or `conn` to the first waiter; false
  // when nobody waits.
  bool HandToWaiter(std::unique_ptr<driver::Connection>& conn);
  // REQUIRES: mu_ held. Puts `conn` on the idle list; in per-session mode
  // the owner's oldest beyond the few it may keep go to `closing`.
  void KeepIdle(std::unique_ptr<driver::Connection> conn, PoolOwner* owner, Closing& closing);
  void ReapIdle();

  const std::shared_ptr<const driver::Driver> driver_;
  const PoolSettings settings_;

  std::mutex mu_;
  int64_t open_ = 0;      // GUARDED_BY(mu_): connections alive or being opened
  IdleList idle_;         // GUARDED_BY(mu_)
  // Per-session mode: each owner's idle entries, oldest first.
  std::unordered_map<PoolOwner*, std::vector<IdleList::iterator>> byOwner_;  // GUARDED_BY(mu_)
  Waiter* head_ = nullptr;  // GUARDED_BY(mu_): the first of the waiting requests
  Waiter* tail_ = nullptr;  // GUARDED_BY(mu_)
  int64_t waiting_ = 0;   // GUARDED_BY(mu_)
  bool shutdown_ = false; // GUARDED_BY(mu_)

  // Closes idle connections past the idle time-out.
  std::mutex reaperMu_;
  std::condition_variable reaperWake_;
  bool reaperStop_ = false;  // GUARDED_BY(reaperMu_)
  std::thread reaper_;
};

// The pool of the process for a driver name and connection string, made on
// first use with the settings of Globals (pool, max_db_connections,
// db_wait_timeout, db_idle_timeout) and kept for the life of the process.
// Fails when the driver name is unknown or the driver cannot parse the
// string; contacts nothing.
StatusOr<std::shared_ptr<ConnectionPool>> ProcessPool(std::string_view driverName, std::string_view connStr);

// Every pool ProcessPool has made.
std::vector<std::shared_ptr<ConnectionPool>> ProcessPools();

}  // namespace quorvel::db
