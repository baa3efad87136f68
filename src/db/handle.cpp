// The session's handle on the connection pool, and the Tx and Cursor objects
// that pin its connections.
//
// Ownership: a HandleCore is shared by its Handle and by every cursor or
// transaction that holds one of its connections, so any of them may be
// destroyed first. A cursor opened outside a transaction owns its
// connection and gives it back when it ends; a transaction owns its
// connection and the cursors opened inside it only borrow it, which is why a
// transaction ends those cursors before it lets go of the connection.
#include "db/handle.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "db/stats_internal.hpp"
#include "runtime/io.hpp"

namespace quorvel::db {

namespace {

using driver::Connection;
using runtime::Task;

Status ClosedHandleError() { return Status::Error("the database handle is closed"); }
Status EndedTxError() { return Status::Error("the transaction has already ended"); }

bool Lost(const Status& st) { return st.code() == Status::Code::kConnectionLost; }

// The pauses between a statement's tries to open a connection while the
// database accepts none (db_reconnect_wait).
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{1000};

}  // namespace

struct HandleCore final : PoolOwner {
  explicit HandleCore(std::shared_ptr<ConnectionPool> p)
      : pool(std::move(p)), reconnectWait(pool->settings().reconnectWait) {}
  ~HandleCore() override { pool->Forget(this); }

  std::shared_ptr<ConnectionPool> pool;
  bool closed = false;
  std::chrono::milliseconds reconnectWait;  // see Handle::SetReconnectWait
  // Cursors opened outside a transaction; those that still pin a connection
  // lend it rather than let the session wait for a second one.
  std::vector<std::weak_ptr<Cursor::State>> cursors;

  PoolOwner* Owner() { return pool->settings().shared ? nullptr : this; }

  // `fresh`: not one of the idle connections (one was found dead).
  Task<StatusOr<std::unique_ptr<Connection>>> Take(bool fresh = false);

  // One statement's way to a connection outside a transaction, across a
  // restart or failover of the database. A connection found dead before
  // anything of the statement was sent (Status::ConnectionLost from the
  // driver) is replaced by a new one at once; when that one is dead too, or
  // no new connection can be opened (also Status::ConnectionLost, from the
  // pool), the statement tries again after a pause, for as long as
  // reconnectWait allows from the first such failure.
  struct Attempt {
    bool fresh = false;  // a connection was found dead: only a new one will do
    int dead = 0;        // connections found dead before the statement was sent
    std::optional<std::chrono::steady_clock::time_point> giveUp;
    std::chrono::milliseconds pause = kFirstPause;
  };
  Task<StatusOr<std::unique_ptr<Connection>>> TakeFor(Attempt& attempt);
  // After the statement's driver call returned `st`: true when nothing of it
  // was sent and it is to go to another connection (`conn` is then closed).
  Task<bool> Again(Attempt& attempt, std::unique_ptr<Connection>& conn, const Status& st);
  // Waits before the next try; false when reconnectWait is used up.
  Task<bool> Pause(Attempt& attempt);

  Task<void> Give(std::unique_ptr<Connection> conn) {
    if (closed && !pool->settings().shared) {
      pool->Discard(std::move(conn));
      co_return;
    }
    co_await pool->Release(std::move(conn), this);
  }

  void GiveNow(std::unique_ptr<Connection> conn) {
    if (closed) return pool->Discard(std::move(conn));
    pool->ReleaseNow(std::move(conn), this);
  }

  // After a connection was found dead: the idle ones likely died of the
  // same cause (a server restart, a network failure).
  void Lose(std::unique_ptr<Connection> conn) {
    pool->Discard(std::move(conn));
    pool->DropIdle(Owner());
  }
};

// ---- Cursor ---------------------------------------------------------------

struct Cursor::State {
  // Outside a transaction: the handle and the connection this cursor pins.
  // Inside one: no connection; the transaction owns it.
  std::shared_ptr<HandleCore> core;
  std::unique_ptr<Connection> conn;
  std::weak_ptr<Tx::State> tx;
  // Declared after `conn` so that it goes first: a driver cursor must never
  // outlive its connection.
  std::unique_ptr<driver::Cursor> cursor;  // null once at the end
  std::vector<std::string> columns;
  std::optional<CountedIn> counted;  // while `cursor` is open
  bool buffered = false;             // the driver cursor no longer needs its connection
  Status pending;                    // an error to report from the next Next()
  bool onRow = false;

  ~State() { EndNow(); }

  // Ends without waiting: a destroyed cursor.
  void EndNow() {
    onRow = false;
    if (cursor) {
      cursor->Abandon();
      cursor.reset();
    }
    counted.reset();
    if (conn) core->GiveNow(std::move(conn));
  }

  Task<void> End() {
    onRow = false;
    if (cursor) {
      co_await cursor->Close();
      cursor.reset();
    }
    counted.reset();
    if (conn) co_await core->Give(std::move(conn));
  }

  // Frees the connection for another statement. A failure is kept for the
  // next Next(), so that the reader learns that rows are missing instead of
  // seeing a short result.
  // Returns the failure, if any.
  Task<Status> Buffer() {
    if (!cursor || buffered) co_return Status::Ok();
    Status status = co_await cursor->Buffer();
    if (status.ok()) {
      buffered = true;
      co_return status;
    }
    pending = status;
    co_await End();
    co_return status;
  }

  // Buffers the rest and hands over the pinned connection; null when the
  // cursor ended instead (its connection then went back to the pool).
  Task<std::unique_ptr<Connection>> Lend() {
    co_await Buffer();
    co_return std::move(conn);
  }
};

Task<StatusOr<std::unique_ptr<Connection>>> HandleCore::Take(bool fresh) {
  if (closed) co_return ClosedHandleError();
  std::shared_ptr<Cursor::State> holder;
  std::erase_if(cursors, [](const auto& weak) { return weak.expired(); });
  for (auto& weak : cursors) {
    if (auto state = weak.lock(); state && state->conn) {
      holder = std::move(state);
      break;
    }
  }
  if (!holder) co_return co_await pool->Acquire(this, fresh);
  // This session holds a connection: it may take a second only without
  // waiting. Were every session to wait for a second connection while
  // holding one, they could wait for each other for ever.
  std::unique_ptr<Connection> second = co_await pool->TryAcquire(this);
  if (second) co_return second;
  std::unique_ptr<Connection> lent = co_await holder->Lend();
  if (lent) co_return lent;
  co_return co_await pool->Acquire(this, fresh);  // the cursor ended and let go of its connection
}

Task<StatusOr<std::unique_ptr<Connection>>> HandleCore::TakeFor(Attempt& attempt) {
  for (;;) {
    StatusOr<std::unique_ptr<Connection>> conn = co_await Take(attempt.fresh);
    if (conn.ok() || !Lost(conn.status())) co_return conn;
    bool again = co_await Pause(attempt);
    if (!again) co_return Status::Error(conn.status().message());
  }
}

Task<bool> HandleCore::Again(Attempt& attempt, std::unique_ptr<Connection>& conn, const Status& st) {
  if (!Lost(st)) co_return false;
  Lose(std::move(conn));
  attempt.fresh = true;
  if (++attempt.dead == 1) co_return true;
  co_return co_await Pause(attempt);
}

Task<bool> HandleCore::Pause(Attempt& attempt) {
  auto now = std::chrono::steady_clock::now();
  if (!attempt.giveUp) attempt.giveUp = now + reconnectWait;
  if (closed || now >= *attempt.giveUp) co_return false;
  std::chrono::steady_clock::duration left = *attempt.giveUp - now;
  co_await runtime::Sleep(std::min<std::chrono::steady_clock::duration>(attempt.pause, left));
  attempt.pause = std::min(attempt.pause * 2, kLongestPause);
  co_return true;
}

Cursor::Cursor(std::shared_ptr<State> state) : state_(std::move(state)) {}

Cursor::~Cursor() {
  if (state_) state_->EndNow();
}

const std::vector<std::string>& Cursor::Columns() const { return state_->columns; }

namespace {

std::unique_ptr<Cursor> MakeCursor(std::shared_ptr<Cursor::State> state) {
  state->columns = state->cursor->Columns();
  state->counted.emplace(Counters().openCursors);
  return std::make_unique<Cursor>(std::move(state));
}

}  // namespace

// ---- Tx -------------------------------------------------------------------

struct Tx::State {
  std::shared_ptr<HandleCore> core;
  std::unique_ptr<Connection> conn;  // null once the transaction has ended
  std::optional<CountedIn> counted{std::in_place, Counters().openTransactions};  // until it ends
  // The cursors opened inside; they borrow `conn`.
  std::vector<std::weak_ptr<Cursor::State>> cursors;
  // Set when the database ended the transaction on its own: why.
  std::string endedReason;
  // The client's own SQL ended the transaction: a new one begins before the
  // next statement.
  bool needsBegin = false;

  ~State() {
    if (!conn) return;
    for (auto& weak : cursors) {
      if (auto cursor = weak.lock()) cursor->EndNow();
    }
    // Closing the connection ends the transaction on the server without
    // committing it.
    core->pool->Discard(std::move(conn));
  }

  // Before another statement runs on the connection, every cursor still
  // streaming from it must have read its rest.
  // Returns the first failure met.
  Task<Status> BufferCursors() {
    Status first;
    for (auto& weak : cursors) {
      auto cursor = weak.lock();
      if (!cursor) continue;
      Status status = co_await cursor->Buffer();
      if (first.ok()) first = std::move(status);
    }
    co_return first;
  }

  Status EndedByDatabase() const {
    return Status::Error("the transaction was rolled back by the database (" + endedReason +
                         "); nothing runs until it is ended with CommitTrans or RollbackTrans");
  }

  // Checks that the transaction can take a statement, and begins a new one
  // if the client's SQL ended the last.
  Task<Status> Ready() {
    if (!conn) co_return EndedTxError();
    if (!endedReason.empty()) co_return EndedByDatabase();
    Status buffered = co_await BufferCursors();
    if (!buffered.ok()) {
      // Reading a cursor's rest met an error; when it ended the transaction,
      // the statement must not run in autocommit.
      After(buffered);
      if (!endedReason.empty()) co_return buffered;
    }
    if (needsBegin) {
      needsBegin = false;
      Status begun = co_await conn->Begin();
      After(begun);
      if (!begun.ok()) co_return begun;
    }
    co_return Status::Ok();
  }

  // After a statement: did the transaction survive it?
  void After(const Status& result) {
    if (!conn) return;
    if (conn->Broken()) {
      if (endedReason.empty()) {
        endedReason = result.ok() ? std::string("the connection to the database was lost") : result.message();
      }
      return;
    }
    if (conn->Transaction() != driver::TxState::kNone) return;
    if (!result.ok()) {
      endedReason = result.message();
    } else {
      needsBegin = true;
    }
  }

  Task<Status> Finish(bool commit) {
    if (!conn) co_return EndedTxError();
    for (auto& weak : cursors) {
      if (auto cursor = weak.lock()) co_await cursor->End();
    }
    cursors.clear();
    counted.reset();
    Status status;
    if (!endedReason.empty() || needsBegin) {
      // Nothing is open on the server any more.
      if (commit && !endedReason.empty()) status = Status::Error("transaction rolled back: " + endedReason);
      if (!conn->Broken() && conn->Transaction() != driver::TxState::kNone) {
        Status rolledBack = co_await conn->Rollback();
        if (!rolledBack.ok()) core->pool->Discard(std::move(conn));
      }
    } else {
      if (commit) {
        status = co_await conn->Commit();
      } else {
        status = co_await conn->Rollback();
      }
      // Found closed before the COMMIT or ROLLBACK was sent: the server
      // ended the transaction without committing it.
      if (Lost(status)) status = commit ? Status::Error("transaction rolled back: " + status.message()) : Status::Ok();
      // Whether the database still holds the transaction open is unknown;
      // reusing the connection could run later statements inside it.
      if (!status.ok()) core->pool->Discard(std::move(conn));
    }
    if (conn) co_await core->Give(std::move(conn));
    co_return status;
  }
};

Tx::Tx(std::shared_ptr<State> state) : state_(std::move(state)) {}

Tx::~Tx() = default;  // the state rolls back what is left open

Task<Status> Tx::Exec(std::string_view sql) {
  State& s = *state_;
  Status st = co_await s.Ready();
  if (!st.ok()) co_return st;
  st = co_await s.conn->Exec(sql);
  s.After(st);
  // Found closed before anything was sent: the transaction is all there is
  // to report.
  if (Lost(st) && !s.endedReason.empty()) co_return s.EndedByDatabase();
  co_return st;
}

Task<StatusOr<std::unique_ptr<Cursor>>> Tx::Query(std::string_view sql, const std::vector<std::string>& params) {
  State& s = *state_;
  Status st = co_await s.Ready();
  if (!st.ok()) co_return st;
  auto cursor = co_await s.conn->Query(sql, params);
  s.After(cursor.ok() ? Status::Ok() : cursor.status());
  if (!cursor.ok() && Lost(cursor.status()) && !s.endedReason.empty()) co_return s.EndedByDatabase();
  if (!cursor.ok()) co_return cursor.status();
  auto state = std::make_shared<Cursor::State>();
  state->core = s.core;
  state->tx = state_;
  state->cursor = std::move(cursor.value());
  std::erase_if(s.cursors, [](const auto& weak) { return weak.expired(); });
  s.cursors.push_back(state);
  co_return MakeCursor(std::move(state));
}

Task<Status> Tx::Commit() { co_return co_await state_->Finish(true); }

Task<Status> Tx::Rollback() { co_return co_await state_->Finish(false); }

// ---- Cursor reading -----------------------------------------------------------

Task<StatusOr<bool>> Cursor::Next() {
  State& s = *state_;
  if (!s.pending.ok()) {
    Status error = std::move(s.pending);
    s.pending = Status::Ok();
    co_return error;
  }
  if (!s.cursor) co_return false;
  StatusOr<bool> next = co_await s.cursor->Next();
  if (next.ok() && *next) {
    s.onRow = true;
    co_return true;
  }
  if (!next.ok()) {
    if (auto tx = s.tx.lock()) tx->After(next.status());
  }
  co_await s.End();
  co_return next;
}

Status Cursor::Values(std::vector<Value>& out) {
  State& s = *state_;
  if (!s.cursor || !s.onRow) return Status::Error("the cursor stands on no row");
  return s.cursor->Values(out);
}

Task<void> Cursor::Close() {
  if (state_) co_await state_->End();
}

// ---- Handle ---------------------------------------------------------------

Handle::Handle(std::shared_ptr<HandleCore> core) : core_(std::move(core)) {}

Handle::~Handle() { Close(); }

void Handle::Close() {
  core_->closed = true;
  core_->pool->Forget(core_.get());
}

std::string Handle::Placeholder(int n) const { return core_->pool->driver().Placeholder(n); }

void Handle::SetReconnectWait(std::chrono::milliseconds wait) { core_->reconnectWait = wait; }

// Each statement outside a transaction: on a connection of its own; when
// the connection proves dead before the statement was sent, on another one
// (HandleCore::Attempt).
Task<Status> Handle::Exec(std::string_view sql) {
  HandleCore& c = *core_;
  HandleCore::Attempt attempt;
  for (;;) {
    StatusOr<std::unique_ptr<Connection>> conn = co_await c.TakeFor(attempt);
    if (!conn.ok()) co_return conn.status();
    Status st = co_await conn.value()->Exec(sql);
    bool again = co_await c.Again(attempt, conn.value(), st);
    if (again) continue;
    co_await c.Give(std::move(conn.value()));
    co_return st;
  }
}

Task<StatusOr<std::unique_ptr<Cursor>>> Handle::Query(std::string_view sql, const std::vector<std::string>& params) {
  HandleCore& c = *core_;
  HandleCore::Attempt attempt;
  for (;;) {
    StatusOr<std::unique_ptr<Connection>> conn = co_await c.TakeFor(attempt);
    if (!conn.ok()) co_return conn.status();
    auto cursor = co_await conn.value()->Query(sql, params);
    if (!cursor.ok()) {
      bool again = co_await c.Again(attempt, conn.value(), cursor.status());
      if (again) continue;
      co_await c.Give(std::move(conn.value()));
      co_return cursor.status();
    }
    auto state = std::make_shared<Cursor::State>();
    state->core = core_;
    state->conn = std::move(conn.value());
    state->cursor = std::move(cursor.value());
    c.cursors.push_back(state);
    co_return MakeCursor(std::move(state));
  }
}

Task<StatusOr<std::unique_ptr<Tx>>> Handle::Begin() {
  HandleCore& c = *core_;
  HandleCore::Attempt attempt;
  for (;;) {
    StatusOr<std::unique_ptr<Connection>> conn = co_await c.TakeFor(attempt);
    if (!conn.ok()) co_return conn.status();
    Status st = co_await conn.value()->Begin();
    if (!st.ok()) {
      bool again = co_await c.Again(attempt, conn.value(), st);
      if (again) continue;
      co_await c.Give(std::move(conn.value()));
      co_return st;
    }
    auto state = std::make_shared<Tx::State>();
    state->core = core_;
    state->conn = std::move(conn.value());
    co_return std::make_unique<Tx>(std::move(state));
  }
}

// ---- Making handles -------------------------------------------------------

std::unique_ptr<Handle> NewHandle(std::shared_ptr<ConnectionPool> pool) {
  return std::make_unique<Handle>(std::make_shared<HandleCore>(std::move(pool)));
}

StatusOr<std::unique_ptr<Handle>> NewHandle(std::string_view driverName, std::string_view connStr) {
  auto pool = ProcessPool(driverName, connStr);
  if (!pool.ok()) return pool.status();
  return NewHandle(std::move(pool.value()));
}

}  // namespace quorvel::db
