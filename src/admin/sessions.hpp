// The sessions as operators see them, and ending one from outside.
//
// Reading takes the table lock for one short step (the records and their
// id prefixes) and then reads each session's SessionActivity: it never takes
// or waits for a session lock, so a listing answers at once even while long
// statements run.
//
// The order of a listing: sessions with an open transaction first, the
// oldest transaction first; then those running a statement, the longest
// running first; then the rest, the one unused longest first; ties by
// handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.hpp"

namespace quorvel::admin {

struct SessionView {
  uint64_t handle = 0;
  std::string idPrefix;  // the first characters of the session id, as the access log shows them
  std::string uid;
  std::string udid;
  std::string client;  // peer address of its last request
  std::chrono::system_clock::time_point created;
  std::chrono::system_clock::time_point lastUsed;
  std::optional<std::chrono::system_clock::time_point> transactionSince;
  std::optional<double> transactionFor;  // seconds
  bool cursorOpen = false;
  std::optional<double> statementFor;    // seconds
  std::optional<std::string> statement;  // only when statements are shown
  bool holdsConnection = false;

  // Monotonic readings behind the order.
  int64_t transactionMono = session::SessionActivity::kNone;
  int64_t statementMono = session::SessionActivity::kNone;
  int64_t lastUsedMono = 0;
};

// Every session of `table`, in the order above. `withStatements`: the text
// of running statements too (it may hold data).
std::vector<SessionView> ListSessions(session::SessionTable& table, bool withStatements);

// A JSON array of objects, one per view, in the given order:
//   {"handle":"17","session":"AbC4","uid":"...","udid":"...","client":"127.0.0.1:5555",
//    "created":"2026-01-02T03:04:05.678Z","last_used":"...",
//    "transaction_open_since":"..."|null,"transaction_open_for":12.345|null,
//    "cursor_open":false,"statement_running_for":1.5|null,
//    ["statement":"..."|null,]  (only with `withStatements`)
//    "holds_db_connection":true}
// Times are RFC 3339 in UTC to the millisecond; durations in seconds.
std::string SessionsJson(const std::vector<SessionView>& views, bool withStatements);

// "2026-01-02T03:04:05.678Z".
std::string Rfc3339(std::chrono::system_clock::time_point time);

// "17" -> 17; nothing for anything but 1 to 20 decimal digits within range.
std::optional<uint64_t> ParseHandle(std::string_view text);

// What ending a session came to.
struct Ended {
  uint64_t handle = 0;
  std::string idPrefix;
  std::string uid;
  bool statementWasRunning = false;  // when the end was asked for
  bool rolledBack = false;           // it had a transaction open, now rolled back
  bool cursorClosed = false;
};

// Ends the session whose handle is `handle` as Logout does: its `ended`
// signal fired (a running statement is cancelled), its entry removed from
// the table (its client's next request finds no session), then, once no
// request works on it (waited for without holding a thread), its cursor
// closed, its transaction rolled back and its connections released. False
// when no session has that handle. `done` is called once all that is
// over, on another thread. `started` is called first, at once, with what
// is about to end.
bool EndSession(session::SessionTable& table, uint64_t handle, const std::function<void(const Ended&)>& started,
                std::function<void(const Ended&)> done);

}  // namespace quorvel::admin
