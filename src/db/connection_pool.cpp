// The process's database connections: the limit, the queue of requests
// waiting for one, the idle lists and the reaper of idle connections.
#include "db/connection_pool.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "config/globals.hpp"
#include "db/stats_internal.hpp"
#include "runtime/io.hpp"

namespace quorvel::db {

namespace {

using driver::Connection;
using runtime::Task;

// Idle connections a session keeps in per-session mode.
constexpr size_t kMaxIdlePerOwner = 2;

std::string Seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

// A request waiting for a connection. Shared between the waiting task and
// its time-out handler, which may run after the task has gone on.
struct ConnectionPool::Waiter {
  // Leaves kPending once, under mu_, when HandToWaiter, OnWaitTimeout or Shutdown takes the waiter
  // off the queue. kSlot is a place already counted in open_ but without a connection: the task
  // has to open its own.
  enum class Outcome { kPending, kConnection, kSlot, kTimedOut, kShutdown };
  Outcome outcome = Outcome::kPending;
  std::unique_ptr<Connection> conn;  // with kConnection
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
  std::coroutine_handle<> handle;  // set once the task has suspended
  runtime::Home home;
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::shared_ptr<Waiter> self;  // keeps the waiter while it is queued
};

namespace {

// Suspends the acquiring task until its waiter is served or times out.
class AwaitTurn {
 public:
  AwaitTurn(std::weak_ptr<ConnectionPool> pool, std::mutex& mu, std::shared_ptr<ConnectionPool::Waiter> waiter,
            std::chrono::milliseconds timeout)
      : pool_(std::move(pool)), mu_(mu), waiter_(std::move(waiter)), timeout_(timeout) {}

  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    const runtime::Home& home = *handle.promise().home;
    std::lock_guard<std::mutex> lock(mu_);
    // Acquire released mu_ after queueing, so HandToWaiter or Shutdown may have come first. They
    // found no handle to resume; returning false lets the task run on at once.
    if (waiter_->outcome != ConnectionPool::Waiter::Outcome::kPending) return false;  // served meanwhile
    waiter_->handle = handle;
    waiter_->home = home;
    // A time-out of zero or less sets no timer: the task then waits until it is served or the pool
    // shuts down.
    if (timeout_.count() > 0) {
      waiter_->timer = std::make_shared<boost::asio::steady_timer>(*home.io, timeout_);
      // Weak, because the waiter owns the timer: a strong reference in the handler would keep both
      // alive for as long as the wait is pending.
      std::weak_ptr<ConnectionPool::Waiter> weak = waiter_;
      waiter_->timer->async_wait([pool = pool_, weak](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: served
        std::shared_ptr<ConnectionPool> p = pool.lock();
        std::shared_ptr<ConnectionPool::Waiter> w = weak.lock();
        if (p && w) p->OnWaitTimeout(w);
      });
    }
    return true;
  }
  void await_resume() {
    // Served before the timer fired: it must not fire later. Runs at the
    // waiter's home, where the timer lives.
    if (waiter_->timer && waiter_->outcome != ConnectionPool::Waiter::Outcome::kTimedOut) waiter_->timer->cancel();
  }

 private:
  std::weak_ptr<ConnectionPool> pool_;
  std::mutex& mu_;
  std::shared_ptr<ConnectionPool::Waiter> waiter_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

ConnectionPool::ConnectionPool(std::shared_ptr<const driver::Driver> driver, PoolSettings settings)
    : driver_(std::move(driver)), settings_(settings) {
  if (settings_.idleTimeout.count() > 0) {
    reaper_ = std::thread([this] {
      // A quarter of the time-out, kept between 100 ms and 10 s: 20 s gives 5 s, 60 s gives 10 s
      // rather than 15 s. A connection may thus outstay its time-out by about one period.
      auto period = std::clamp(settings_.idleTimeout / 4, std::chrono::milliseconds(100),
                               std::chrono::milliseconds(10'000));
      std::unique_lock<std::mutex> lock(reaperMu_);
      while (!reaperWake_.wait_for(lock, period, [this] { return reaperStop_; })) {
        lock.unlock();
        ReapIdle();
        lock.lock();
      }
    });
  }
}

ConnectionPool::~ConnectionPool() {
  if (reaper_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(reaperMu_);
      reaperStop_ = true;
    }
    reaperWake_.notify_all();
    reaper_.join();
  }
  Shutdown();
}

// Takes a connection off the idle lists, with mu_ held, but leaves open_ alone: the caller goes on
// using the connection or its place, or lowers open_ itself.
std::unique_ptr<Connection> ConnectionPool::Unidle(IdleList::iterator it) {
  if (!settings_.shared) {
    auto owned = byOwner_.find(it->owner);
    if (owned != byOwner_.end()) {
      // Has to precede idle_.erase, which invalidates `it`. An emptied list leaves byOwner_, so
      // TakeIdle may call back() on whatever list it finds.
      std::erase(owned->second, it);
      if (owned->second.empty()) byOwner_.erase(owned);
    }
  }
  std::unique_ptr<Connection> conn = std::move(it->conn);
  idle_.erase(it);
  Counters().idleConnections.fetch_sub(1, std::memory_order_relaxed);
  return conn;
}

std::unique_ptr<Connection> ConnectionPool::TakeIdle(PoolOwner* owner) {
  if (settings_.shared) return idle_.empty() ? nullptr : Unidle(std::prev(idle_.end()));
  auto owned = byOwner_.find(owner);
  if (owned == byOwner_.end()) return nullptr;
  return Unidle(owned->second.back());
}

void ConnectionPool::KeepIdle(std::unique_ptr<Connection> conn, PoolOwner* owner, Closing& closing) {
  if (settings_.shared) owner = nullptr;
  // Appending with the current time under mu_ keeps idle_ ordered by `since`, so ReapIdle can stop
  // at the first entry that is too young.
  idle_.push_back(Idle{std::move(conn), owner, std::chrono::steady_clock::now()});
  Counters().idleConnections.fetch_add(1, std::memory_order_relaxed);
  if (settings_.shared) return;
  std::vector<IdleList::iterator>& own = byOwner_[owner];
  own.push_back(std::prev(idle_.end()));
  // At most a few idle per session: the oldest of its own goes.
  while (own.size() > kMaxIdlePerOwner) {
    // Unidle also shortens `own`, which ends the loop. kMaxIdlePerOwner must stay above 0: an
    // emptied list would be erased from byOwner_ and leave `own` dangling.
    closing.push_back(Unidle(own.front()));
    // No waiter is passed over: callers get here only after HandToWaiter found the queue empty.
    --open_;
  }
}

// Serves the longest waiting request, with mu_ held; false when nobody waits. On true the place
// has passed to the waiter, so the caller must not lower open_: with 10 of 10 open, it stays 10.
bool ConnectionPool::HandToWaiter(std::unique_ptr<Connection>& conn) {
  Waiter* w = head_;
  if (w == nullptr) return false;
  head_ = w->next;
  if (head_) head_->prev = nullptr; else tail_ = nullptr;
  --waiting_;
  Counters().waiting.fetch_sub(1, std::memory_order_relaxed);
  if (conn && settings_.shared) {
    w->outcome = Waiter::Outcome::kConnection;
    w->conn = std::move(conn);
  } else {
    // Per-session mode never hands one session's connection to another:
    // the waiter gets its place and opens a connection of its own. The
    // caller closes `conn`, if any.
    w->outcome = Waiter::Outcome::kSlot;
  }
  std::shared_ptr<Waiter> keep = std::move(w->self);
  if (keep->handle) runtime::ResumeAt(keep->home, keep->handle);
  return true;
}

// Tries in turn an idle connection (unless `fresh`), a free place, the place of another session's
// idle connection, and the queue. A place is counted in open_ before Connect, so that requests
// connecting at the same time cannot together exceed the limit.
Task<StatusOr<std::unique_ptr<Connection>>> ConnectionPool::Acquire(PoolOwner* owner, bool fresh) {
  std::unique_ptr<Connection> evicted;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) co_return Status::Error("the server is shutting down");
    if (!fresh) {
      // In shared mode a newcomer must not overtake the queue. A session's own idle connection may
      // be taken regardless, as per-session mode would not give it to a waiter.
      if (std::unique_ptr<Connection> conn = (settings_.shared && head_) ? nullptr : TakeIdle(owner)) co_return conn;
    }
    const int64_t max = settings_.maxConnections;
    // A limit of 0 or less means none. The head_ test keeps newcomers behind those already queued,
    // even when a place is free.
    if (max <= 0 || (open_ < max && head_ == nullptr)) {
      ++open_;
    } else if (!settings_.shared && !idle_.empty() && head_ == nullptr) {
      // Another session's idle connection makes room; the slot passes on.
      evicted = Unidle(idle_.begin());
    } else {
      waiter = std::make_shared<Waiter>();
      waiter->self = waiter;
      waiter->prev = tail_;
      if (tail_) tail_->next = waiter.get(); else head_ = waiter.get();
      tail_ = waiter.get();
      ++waiting_;
      Counters().waiting.fetch_add(1, std::memory_order_relaxed);
      Counters().waitsTotal.fetch_add(1, std::memory_order_relaxed);
    }
  }
  evicted.reset();
  if (waiter) {
    co_await AwaitTurn(weak_from_this(), mu_, waiter, settings_.waitTimeout);
    switch (waiter->outcome) {
      case Waiter::Outcome::kConnection:
        co_return std::move(waiter->conn);
      case Waiter::Outcome::kSlot:
        break;  // open_ already counts it
      case Waiter::Outcome::kTimedOut:
        Counters().waitTimeouts.fetch_add(1, std::memory_order_relaxed);
        co_return Status::Error("no database connection became free within db_wait_timeout (" +
                                Seconds(settings_.waitTimeout) + "): all " +
                                std::to_string(settings_.maxConnections) +
                                " connections that max_db_connections allows are in use");
      case Waiter::Outcome::kShutdown:
      case Waiter::Outcome::kPending:
        co_return Status::Error("the server is shutting down");
    }
  }
  StatusOr<std::unique_ptr<Connection>> made = co_await driver_->Connect();
  if (!made.ok()) {
    // The place is free again: the next waiter may have better luck.
    std::unique_ptr<Connection> none;
    std::lock_guard<std::mutex> lock(mu_);
    if (!HandToWaiter(none)) --open_;
    co_return Status::ConnectionLost(made.status().message());
  }
  co_return made;
}

// Runs at the waiter's home, where its timer fires.
void ConnectionPool::OnWaitTimeout(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The timer can expire just as HandToWaiter or Shutdown takes the waiter; whichever gets mu_
    // first decides, and the other leaves it alone.
    if (w->outcome != Waiter::Outcome::kPending) return;
    w->outcome = Waiter::Outcome::kTimedOut;
    if (w->prev) w->prev->next = w->next; else head_ = w->next;
    if (w->next) w->next->prev = w->prev; else tail_ = w->prev;
    --waiting_;
    Counters().waiting.fetch_sub(1, std::memory_order_relaxed);
    w->self.reset();
  }
  // Outside mu_, since the task runs on inside this call and could enter the pool again.
  w->handle.resume();
}

// Like Acquire, but never queues: null means shutdown, no room or a failed Connect, whose message
// is dropped.
Task<std::unique_ptr<Connection>> ConnectionPool::TryAcquire(PoolOwner* owner) {
  std::unique_ptr<Connection> evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) co_return nullptr;
    if (std::unique_ptr<Connection> conn = (settings_.shared && head_) ? nullptr : TakeIdle(owner)) co_return conn;
    const int64_t max = settings_.maxConnections;
    if (max <= 0 || (open_ < max && head_ == nullptr)) {
      ++open_;
    } else if (!settings_.shared && !idle_.empty() && head_ == nullptr) {
      evicted = Unidle(idle_.begin());
    } else {
      co_return nullptr;
    }
  }
  evicted.reset();
  StatusOr<std::unique_ptr<Connection>> made = co_await driver_->Connect();
  if (made.ok()) co_return std::move(made.value());
  std::unique_ptr<Connection> none;
  std::lock_guard<std::mutex> lock(mu_);
  if (!HandToWaiter(none)) --open_;
  co_return nullptr;
}

// Takes a connection back: a waiter gets it or its place, otherwise it stays idle for `owner`. A
// broken one, or in shared mode one that MakeReusable rejects, is discarded.
Task<void> ConnectionPool::Release(std::unique_ptr<Connection> conn, PoolOwner* owner) {
  if (!conn) co_return;
  if (conn->Broken()) co_return Discard(std::move(conn));
  if (settings_.shared) {
    bool reusable = co_await conn->MakeReusable();
    if (!reusable) co_return Discard(std::move(conn));
  }
  // Declared before the lock and so destroyed after its release: connections put here close
  // without holding up the pool.
  Closing closing;
  std::lock_guard<std::mutex> lock(mu_);
  if (shutdown_) {
    --open_;
    closing.push_back(std::move(conn));
  } else if (HandToWaiter(conn)) {
    closing.push_back(std::move(conn));  // per-session mode: closed, its place handed on
  } else {
    KeepIdle(std::move(conn), owner, closing);
  }
}

// Closes a connection for good and passes its place to the next waiter; open_ falls only when
// nobody waits or the pool has shut down.
void ConnectionPool::Discard(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  conn.reset();  // closed outside the lock
  std::unique_ptr<Connection> none;
  std::lock_guard<std::mutex> lock(mu_);
  if (shutdown_ || !HandToWaiter(none)) --open_;
}

// Release for callers that cannot co_await, so MakeReusable never runs here. A connection still in
// a transaction is discarded rather than kept.
void ConnectionPool::ReleaseNow(std::unique_ptr<Connection> conn, PoolOwner* owner) {
  if (!conn) return;
  if (conn->Broken() || conn->Transaction() != driver::TxState::kNone || settings_.shared) {
    // Shared mode vouches for a connection only after MakeReusable.
    return Discard(std::move(conn));
  }
  Closing closing;
  std::lock_guard<std::mutex> lock(mu_);
  if (shutdown_) {
    --open_;
    closing.push_back(std::move(conn));
  } else if (HandToWaiter(conn)) {
    closing.push_back(std::move(conn));
  } else {
    KeepIdle(std::move(conn), owner, closing);
  }
}

// Closes the idle connections of `owner`, or every idle one when `owner` is null or the pool is
// shared. Each freed place goes to a waiter first.
void ConnectionPool::DropIdle(PoolOwner* owner) {
  Closing closing;
  std::lock_guard<std::mutex> lock(mu_);
  auto drop = [&](IdleList::iterator it) {
    closing.push_back(Unidle(it));
    std::unique_ptr<Connection> none;
    if (!HandToWaiter(none)) --open_;
  };
  if (owner == nullptr || settings_.shared) {
    while (!idle_.empty()) drop(idle_.begin());
    return;
  }
  auto owned = byOwner_.find(owner);
  if (owned == byOwner_.end()) return;
  // A copy, since Unidle removes entries from owned->second and finally erases the list itself.
  std::vector<IdleList::iterator> entries = owned->second;
  for (IdleList::iterator it : entries) drop(it);
}

void ConnectionPool::Forget(PoolOwner* owner) {
  // Shared connections belong to no session, and DropIdle would close them all.
  if (!settings_.shared) DropIdle(owner);
}

void ConnectionPool::ReapIdle() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto cutoff = std::chrono::steady_clock::now() - settings_.idleTimeout;
    while (!idle_.empty() && idle_.front().since <= cutoff) {
      closing.push_back(Unidle(idle_.begin()));
      --open_;
    }
  }
}

// Refuses further requests, closes the idle connections and fails the waiters. Connections in use
// stay counted in open_ until their release finds shutdown_ set. A repeated call, such as the
// destructor's, finds nothing left to do.
void ConnectionPool::Shutdown() {
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  while (!idle_.empty()) {
    closing.push_back(Unidle(idle_.begin()));
    --open_;
  }
  while (Waiter* w = head_) {
    head_ = w->next;
    --waiting_;
    Counters().waiting.fetch_sub(1, std::memory_order_relaxed);
    w->outcome = Waiter::Outcome::kShutdown;
    std::shared_ptr<Waiter> keep = std::move(w->self);
    if (keep->handle) runtime::ResumeAt(keep->home, keep->handle);
  }
  tail_ = nullptr;
}

int64_t ConnectionPool::OpenConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  // Covers connections in use, idle ones and places reserved for those still being opened.
  return open_;
}

int64_t ConnectionPool::IdleConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(idle_.size());
}

int64_t ConnectionPool::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

namespace {

std::mutex poolsMu;
// Allocated once and never deleted, so static destruction at exit does not tear down pools that
// threads may still use. Callers hold poolsMu while they touch the map.
std::map<std::string, std::shared_ptr<ConnectionPool>, std::less<>>& Pools() {
  static auto* pools = new std::map<std::string, std::shared_ptr<ConnectionPool>, std::less<>>();
  return *pools;
}

}  // namespace

StatusOr<std::shared_ptr<ConnectionPool>> ProcessPool(std::string_view driverName, std::string_view connStr) {
  std::string key;
  key.reserve(driverName.size() + 1 + connStr.size());
  // The NUL keeps the parts apart: without it, "ab" with "c" and "a" with "bc" would share a pool.
  key.append(driverName).push_back('\0');
  key.append(connStr);
  {
    std::lock_guard<std::mutex> lock(poolsMu);
    auto it = Pools().find(key);
    if (it != Pools().end()) return it->second;
  }
  auto made = driver::MakeDriver(driverName, connStr);
  if (!made.ok()) return made.status();
  const config::Settings& g = config::Globals;
  // Globals are read only when a pool is made; later calls with the same key get that pool with
  // these settings.
  PoolSettings settings;
  settings.shared = g.SharedPool;
  settings.maxConnections = g.MaxDbConnections;
  settings.waitTimeout = std::chrono::milliseconds(g.DbWaitTimeoutSeconds * 1000);
  settings.idleTimeout = std::chrono::milliseconds(g.DbIdleTimeoutSeconds * 1000);
  settings.reconnectWait = std::chrono::milliseconds(g.DbReconnectWaitSeconds * 1000);
  // Declared before the lock below, so a pool that lost the race is destroyed, and its reaper
  // joined, after poolsMu is released.
  auto pool = std::make_shared<ConnectionPool>(std::move(made.value()), settings);
  std::lock_guard<std::mutex> lock(poolsMu);
  // Another thread may have made the same pool meanwhile; keep the first.
  return Pools().try_emplace(std::move(key), std::move(pool)).first->second;
}

std::vector<std::shared_ptr<ConnectionPool>> ProcessPools() {
  std::vector<std::shared_ptr<ConnectionPool>> all;
  std::lock_guard<std::mutex> lock(poolsMu);
  // The copied pointers let the caller use the pools after poolsMu is released.
  for (auto& [key, pool] : Pools()) all.push_back(pool);
  return all;
}

}  // namespace quorvel::db
