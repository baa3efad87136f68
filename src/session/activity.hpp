// What operators see of one session on the admin side (who, from where,
// since when, what it holds), kept readable WITHOUT the session lock: a long
// statement holds that lock for its whole run, and a listing of sessions
// must never wait for it.
//
// The handlers write it where the state changes, under the session lock
// they already hold; the admin side reads it from any thread. The cost on
// the request path is a few relaxed atomic stores and, for the texts, a
// short critical section on a mutex of its own (a leaf lock: nothing else is
// ever taken while it is held) with no allocation outside Login.
//
// Times are monotonic nanoseconds since the process started
// (session::Instant::mono); kNone when there is nothing to time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::session {

class SessionActivity {
 public:
  static constexpr int64_t kNone = -1;
  // Longer addresses are cut here ("[ffff:...:ffff%interface]:65535" fits).
  static constexpr size_t kClientCapacity = 80;

  // Login: the user and device ids the client sent (any bytes it chose).
  void SetLogin(std::string_view uid, std::string_view udid);
  // Each request that names the session: the peer address it came from.
  void SetClient(std::string_view address);

  void TransactionBegun(int64_t now) { txSince_.store(now, std::memory_order_relaxed); }
  void TransactionEnded() {
    txSince_.store(kNone, std::memory_order_relaxed);
    // A cursor opened inside the transaction ended with it.
    if (cursorInTx_) cursorLive_.store(false, std::memory_order_relaxed);
  }
  // A Query left a cursor for Fetch (`inTx`: opened inside the transaction).
  void CursorOpened(bool inTx) {
    cursorInTx_ = inTx;
    cursorOpen_.store(true, std::memory_order_relaxed);
    cursorLive_.store(true, std::memory_order_relaxed);
  }
  // Fetch found the end of the rows (or failed, which ends the cursor too):
  // the cursor has let go of its connection but stays the session's.
  void CursorDrained() { cursorLive_.store(false, std::memory_order_relaxed); }
  void CursorClosed() {
    cursorOpen_.store(false, std::memory_order_relaxed);
    cursorLive_.store(false, std::memory_order_relaxed);
  }
  // Everything the session held is gone (Logout, ended, swept).
  void Released();

  // A statement runs from now; `sql` (kept by the caller until
  // StatementEnded) is what the admin side may show of it.
  void StatementStarted(int64_t now, const std::string* sql);
  void StatementEnded();

  // ---- Reading (any thread) ----
  struct Texts {
    std::string uid;
    std::string udid;
    std::string client;
    std::optional<std::string> statement;  // with `withStatement` and a statement running that has a text
  };
  Texts ReadTexts(bool withStatement) const;
  int64_t TransactionSince() const { return txSince_.load(std::memory_order_relaxed); }
  int64_t StatementSince() const { return statementSince_.load(std::memory_order_relaxed); }
  bool CursorOpen() const { return cursorOpen_.load(std::memory_order_relaxed); }
  // Whether a database connection is taken for this session alone now: an
  // open transaction, a running statement, or a cursor not yet read to its
  // end pins one.
  bool HoldsConnection() const {
    return TransactionSince() != kNone || StatementSince() != kNone ||
           cursorLive_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> txSince_{kNone};
  std::atomic<int64_t> statementSince_{kNone};
  std::atomic<bool> cursorOpen_{false};
  std::atomic<bool> cursorLive_{false};
  bool cursorInTx_ = false;  // written and read by the handlers only, under the session lock

  mutable std::mutex mu_;  // guards the members below; a leaf lock
  std::string uid_;
  std::string udid_;
  std::array<char, kClientCapacity> client_{};
  size_t clientSize_ = 0;
  const std::string* statement_ = nullptr;  // the running statement's text, owned by its request
};

// Marks a statement running on a session for as long as it lives. `sql`
// (null: nothing to show) must outlive it: the request's own text, or a
// constant naming the operation.
class RunningStatement {
 public:
  RunningStatement(SessionActivity& activity, const std::string* sql);
  ~RunningStatement() { activity_.StatementEnded(); }
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;

 private:
  SessionActivity& activity_;
};

}  // namespace quorvel::session
