// The per-session connection pool behind Handle, and the Tx and Cursor
// objects that pin its connections.
//
// Ownership: a Pool is shared by its Handle and by every cursor or
// transaction that holds one of its connections, so any of them may be
// destroyed first. A cursor opened outside a transaction owns its
// connection and gives it back when it ends; a transaction owns its
// connection and the cursors opened inside it only borrow it, which is why a
// transaction ends those cursors before it lets go of the connection.
#include "db/handle.hpp"

#include <map>
#include <optional>
#include <mutex>
#include <utility>

#include "db/stats_internal.hpp"

namespace quorvel::db {

namespace {

constexpr size_t kMaxIdle = 2;

using driver::Connection;
using driver::Driver;

Status ClosedHandleError() { return Status::Error("the database handle is closed"); }
Status EndedTxError() { return Status::Error("the transaction has already ended"); }

}  // namespace

// Kept small on purpose: a handle that never ran a statement costs this and
// the driver pointer, nothing more.
class Pool {
 public:
  explicit Pool(std::shared_ptr<const Driver> driver) : driver_(std::move(driver)) {}
  ~Pool() {
    idle_.clear();
    Recount();
  }

  const Driver& driver() const { return *driver_; }
  bool closed() const { return closed_; }

  // A free connection: the most recently used idle one, or a new one.
  StatusOr<std::unique_ptr<Connection>> Acquire() {
    if (closed_) return ClosedHandleError();
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      Recount();
      return conn;
    }
    return Connect();
  }

  StatusOr<std::unique_ptr<Connection>> Connect() {
    if (closed_) return ClosedHandleError();
    return driver_->Connect();
  }

  // Takes a connection back: kept for reuse when it is sound, the handle is
  // open and fewer than kMaxIdle wait; closed otherwise.
  void Release(std::unique_ptr<Connection> conn) {
    if (!conn || conn->Broken() || closed_ || idle_.size() >= kMaxIdle) return;
    idle_.push_back(std::move(conn));
    Recount();
  }

  void DropIdle() {
    idle_.clear();
    Recount();
  }

  // An idle connection, never a new one; null when none waits.
  std::unique_ptr<Connection> TakeIdle() {
    if (closed_ || idle_.empty()) return nullptr;
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    Recount();
    return conn;
  }

  void Close() {
    closed_ = true;
    idle_.clear();
    Recount();
  }

 private:
  std::shared_ptr<const Driver> driver_;
  // Keeps the process-wide count of idle connections in step with idle_.
  void Recount() {
    auto now = static_cast<int64_t>(idle_.size());
    Counters().idleConnections.fetch_add(now - counted_, std::memory_order_relaxed);
    counted_ = now;
  }

  std::vector<std::unique_ptr<Connection>> idle_;
  int64_t counted_ = 0;  // idle_.size() as last added to the process-wide count
  bool closed_ = false;
};

namespace {

// Runs `op` on a free connection; when the connection turns out to be dead
// before the statement reached the server, once more on a fresh one. The
// connection is handed to `op` by reference so that it can keep it (a
// cursor, a transaction); whatever is left in it afterwards goes back to the
// pool.
template <typename Op>
auto RunWithRetry(Pool& pool, Op op) -> decltype(op(std::declval<std::unique_ptr<Connection>&>())) {
  auto conn = pool.Acquire();
  if (!conn.ok()) return conn.status();
  auto result = op(conn.value());
  Status status = [&] {
    if constexpr (std::is_same_v<decltype(result), Status>) {
      return result;
    } else {
      return result.ok() ? Status::Ok() : result.status();
    }
  }();
  if (status.code() == Status::Code::kConnectionLost) {
    // Dead, and whatever killed it (a server restart, a network failure)
    // most likely took the older idle connections with it.
    conn.value().reset();
    pool.DropIdle();
    auto fresh = pool.Connect();
    if (!fresh.ok()) return fresh.status();
    result = op(fresh.value());
    pool.Release(std::move(fresh.value()));
    return result;
  }
  pool.Release(std::move(conn.value()));
  return result;
}

}  // namespace

// ---- Cursor ---------------------------------------------------------------

struct Cursor::State {
  // Outside a transaction: the pool and the connection this cursor pins.
  // Inside one: both empty, the transaction owns the connection.
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> conn;
  // Declared after `conn` so that it goes first: a driver cursor must never
  // outlive its connection.
  std::unique_ptr<driver::Cursor> cursor;  // null once at the end
  std::vector<std::string> columns;
  std::optional<CountedIn> counted;  // while `cursor` is open
  bool buffered = false;   // the driver cursor no longer needs its connection
  Status pending;          // an error to report from the next Next()
  bool onRow = false;

  ~State() { End(); }

  void End() {
    onRow = false;
    if (cursor) {
      cursor->Close();
      cursor.reset();
    }
    counted.reset();
    if (conn) {
      if (pool) {
        pool->Release(std::move(conn));
      } else {
        conn.reset();
      }
    }
  }

  // Frees the connection for another statement of the same transaction.
  // A failure is kept for the next Next(), so that the reader learns that
  // rows are missing instead of seeing a short result.
  void Buffer() {
    if (!cursor || buffered) return;
    Status status = cursor->Buffer();
    if (status.ok()) {
      buffered = true;
      return;
    }
    pending = std::move(status);
    End();
  }
};

Cursor::Cursor(std::shared_ptr<State> state) : state_(std::move(state)) {}

Cursor::~Cursor() { Close(); }

const std::vector<std::string>& Cursor::Columns() const { return state_->columns; }

StatusOr<bool> Cursor::Next() {
  State& s = *state_;
  if (!s.pending.ok()) {
    Status error = std::move(s.pending);
    s.pending = Status::Ok();
    return error;
  }
  if (!s.cursor) return false;
  StatusOr<bool> next = s.cursor->Next();
  if (next.ok() && *next) {
    s.onRow = true;
    return true;
  }
  s.End();
  return next;
}

Status Cursor::Values(std::vector<Value>& out) {
  State& s = *state_;
  if (!s.cursor || !s.onRow) return Status::Error("the cursor stands on no row");
  return s.cursor->Values(out);
}

void Cursor::Close() {
  if (state_) state_->End();
}

namespace {

std::unique_ptr<Cursor> MakeCursor(std::shared_ptr<Cursor::State> state) {
  state->columns = state->cursor->Columns();
  state->counted.emplace(Counters().openCursors);
  return std::make_unique<Cursor>(std::move(state));
}

}  // namespace

// ---- PendingExec ----------------------------------------------------------

struct PendingExec::State {
  // Outside a transaction: the pool and the connection, given back at the
  // end. Inside one: the transaction, whose connection is borrowed.
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> owned;
  std::shared_ptr<Tx::State> tx;
  Connection* conn = nullptr;
  bool inFlight = true;

  ~State() {
    if (inFlight) conn->AbandonExec();
    if (owned) pool->Release(std::move(owned));
  }
};

PendingExec::PendingExec(std::unique_ptr<State> state) : state_(std::move(state)) {}

PendingExec::~PendingExec() = default;

int PendingExec::Socket() const { return state_->conn->Socket(); }

std::shared_ptr<void>& PendingExec::SocketWatch() { return state_->conn->socketWatch; }

PendingExec::Step PendingExec::Continue(Status& result) {
  State& s = *state_;
  if (!s.inFlight) {
    result = Status::Error("the statement has already finished");
    return Step::kDone;
  }
  switch (s.conn->ContinueExec(result)) {
    case Connection::Wait::kRead:
      return Step::kWaitRead;
    case Connection::Wait::kWrite:
      return Step::kWaitWrite;
    case Connection::Wait::kDone:
      break;
  }
  s.inFlight = false;
  if (s.owned && result.code() == Status::Code::kConnectionLost) {
    // As Exec does: the idle connections likely died of the same cause.
    s.owned.reset();
    s.pool->DropIdle();
    return Step::kRunBlocking;
  }
  if (s.owned) s.pool->Release(std::move(s.owned));
  return Step::kDone;
}

// ---- Tx -------------------------------------------------------------------

struct Tx::State {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> conn;  // null once the transaction has ended
  std::optional<CountedIn> counted{std::in_place, Counters().openTransactions};  // until it ends
  // The cursors opened inside; they borrow `conn`.
  std::vector<std::weak_ptr<Cursor::State>> cursors;

  ~State() {
    if (conn) Finish(false);
  }

  // Before another statement runs on the connection, every cursor still
  // streaming from it must have read its rest.
  void BufferCursors() {
    for (auto& weak : cursors) {
      if (auto cursor = weak.lock()) cursor->Buffer();
    }
  }

  Status Finish(bool commit) {
    if (!conn) return EndedTxError();
    for (auto& weak : cursors) {
      if (auto cursor = weak.lock()) cursor->End();
    }
    cursors.clear();
    counted.reset();
    Status status = commit ? conn->Commit() : conn->Rollback();
    if (status.ok()) {
      pool->Release(std::move(conn));
    } else {
      // Whether the database still holds the transaction open is unknown;
      // reusing the connection could run later statements inside it.
      conn.reset();
    }
    return status;
  }
};

Tx::Tx(std::shared_ptr<State> state) : state_(std::move(state)) {}

Tx::~Tx() {
  if (state_ && state_->conn) state_->Finish(false);
}

Status Tx::Exec(std::string_view sql) {
  State& s = *state_;
  if (!s.conn) return EndedTxError();
  s.BufferCursors();
  return s.conn->Exec(sql);
}

StatusOr<std::unique_ptr<Cursor>> Tx::Query(std::string_view sql,
                                            const std::vector<std::string>& params) {
  State& s = *state_;
  if (!s.conn) return EndedTxError();
  s.BufferCursors();
  auto cursor = s.conn->Query(sql, params);
  if (!cursor.ok()) return cursor.status();
  auto state = std::make_shared<Cursor::State>();
  state->cursor = std::move(cursor.value());
  std::erase_if(s.cursors, [](const auto& weak) { return weak.expired(); });
  s.cursors.push_back(state);
  return MakeCursor(std::move(state));
}

std::unique_ptr<PendingExec> Tx::StartExec(std::string_view sql) {
  State& s = *state_;
  if (!s.conn) return nullptr;
  for (auto& weak : s.cursors) {
    auto cursor = weak.lock();
    if (cursor && cursor->cursor && !cursor->buffered) return nullptr;  // would have to be read first
  }
  if (!s.conn->StartExec(sql)) return nullptr;
  auto pending = std::make_unique<PendingExec::State>();
  pending->tx = state_;
  pending->conn = s.conn.get();
  return std::make_unique<PendingExec>(std::move(pending));
}

Status Tx::Commit() { return state_->Finish(true); }

Status Tx::Rollback() { return state_->Finish(false); }

// ---- Handle ---------------------------------------------------------------

Handle::Handle(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Handle::~Handle() { Close(); }

void Handle::Close() { pool_->Close(); }

std::string Handle::Placeholder(int n) const { return pool_->driver().Placeholder(n); }

Status Handle::Exec(std::string_view sql) {
  return RunWithRetry(*pool_, [&](std::unique_ptr<Connection>& conn) { return conn->Exec(sql); });
}

std::unique_ptr<PendingExec> Handle::StartExec(std::string_view sql) {
  std::unique_ptr<Connection> conn = pool_->TakeIdle();
  if (!conn) return nullptr;
  if (!conn->StartExec(sql)) {
    pool_->Release(std::move(conn));  // dropped there when found dead
    return nullptr;
  }
  auto pending = std::make_unique<PendingExec::State>();
  pending->pool = pool_;
  pending->conn = conn.get();
  pending->owned = std::move(conn);
  return std::make_unique<PendingExec>(std::move(pending));
}

StatusOr<std::unique_ptr<Cursor>> Handle::Query(std::string_view sql,
                                                const std::vector<std::string>& params) {
  return RunWithRetry(
      *pool_, [&](std::unique_ptr<Connection>& conn) -> StatusOr<std::unique_ptr<Cursor>> {
        auto cursor = conn->Query(sql, params);
        if (!cursor.ok()) return cursor.status();
        auto state = std::make_shared<Cursor::State>();
        state->pool = pool_;
        state->conn = std::move(conn);
        state->cursor = std::move(cursor.value());
        return MakeCursor(std::move(state));
      });
}

StatusOr<std::unique_ptr<Tx>> Handle::Begin() {
  return RunWithRetry(*pool_, [&](std::unique_ptr<Connection>& conn) -> StatusOr<std::unique_ptr<Tx>> {
    Status status = conn->Begin();
    if (!status.ok()) return status;
    auto state = std::make_shared<Tx::State>();
    state->pool = pool_;
    state->conn = std::move(conn);
    return std::make_unique<Tx>(std::move(state));
  });
}

// ---- Making handles -------------------------------------------------------

std::unique_ptr<Handle> NewHandle(std::shared_ptr<const driver::Driver> driver) {
  return std::make_unique<Handle>(std::make_shared<Pool>(std::move(driver)));
}

StatusOr<std::unique_ptr<Handle>> NewHandle(std::string_view driverName, std::string_view connStr) {
  // One process serves one database, so this holds one entry in production.
  // Drivers are immutable and thread-safe; keeping them for the life of the
  // process lets every session share one parse of the connection string.
  static std::mutex mu;
  static auto* drivers = new std::map<std::string, std::shared_ptr<const Driver>, std::less<>>();

  std::string key;
  key.reserve(driverName.size() + 1 + connStr.size());
  key.append(driverName).push_back('\0');
  key.append(connStr);

  std::shared_ptr<const Driver> driver;
  {
    std::lock_guard lock(mu);
    auto it = drivers->find(key);
    if (it != drivers->end()) driver = it->second;
  }
  if (!driver) {
    auto made = driver::MakeDriver(driverName, connStr);
    if (!made.ok()) return made.status();
    std::lock_guard lock(mu);
    // Another thread may have made the same driver meanwhile; keep the first.
    driver = drivers->try_emplace(std::move(key), std::move(made.value())).first->second;
  }
  return NewHandle(std::move(driver));
}

}  // namespace quorvel::db
