// Listing the sessions without their locks, and ending one as Logout would.
#include "admin/sessions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <tuple>
#include <utility>

#include "admin/json.hpp"
#include "runtime/background.hpp"

namespace quorvel::admin {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using session::SessionActivity;

// The wall time of a monotonic reading, by the table's clock read once.
system_clock::time_point WallOf(int64_t mono, const session::Instant& now) {
  // The age is measured on the monotonic clock and taken off the wall time: with now.mono at 100
  // s, a reading of 40 s lies 60 s before now.wall. The cast is needed where the system clock
  // ticks more coarsely than nanoseconds.
  return now.wall - std::chrono::duration_cast<system_clock::duration>(nanoseconds(now.mono.count() - mono));
}

// ListSessions reads `now` before it reads the activities, so a statement may begin after `now`.
// Its age would be negative and is given as 0.
double SecondsSince(int64_t mono, const session::Instant& now) {
  return std::max<int64_t>(0, now.mono.count() - mono) / 1e9;
}

// Orders as the header says: the keys are (group, how long ago it began).
auto OrderKey(const SessionView& v) {
  // A smaller reading is an earlier start, so the longest-running come first within a group. A
  // session with both a transaction and a statement sorts by its transaction; the handle settles
  // ties.
  if (v.transactionMono != SessionActivity::kNone) return std::tuple(0, v.transactionMono, v.handle);
  if (v.statementMono != SessionActivity::kNone) return std::tuple(1, v.statementMono, v.handle);
  return std::tuple(2, v.lastUsedMono, v.handle);
}

void AppendSeconds(std::string& out, const std::optional<double>& seconds) {
  if (!seconds) {
    out += "null";
    return;
  }
  // An age from 64-bit nanoseconds stays below 10^10 seconds, so ten digits, the point and three
  // decimals fit easily.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", *seconds);
  out += buf;
}

void AppendTime(std::string& out, const std::optional<system_clock::time_point>& time) {
  if (!time) {
    out += "null";
    return;
  }
  out += '"';
  out += Rfc3339(*time);
  out += '"';
}

// Writes the comma first, so an object needs a member before the first call; SessionsJson writes
// "handle" by hand for that. The name is not escaped and must be plain text.
void AppendField(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

void AppendTextField(std::string& out, std::string_view name, std::string_view text) {
  AppendField(out, name);
  AppendJsonString(out, text);
}

void AppendFlagField(std::string& out, std::string_view name, bool on) {
  AppendField(out, name);
  out += on ? "true" : "false";
}

// Takes its arguments by value: the coroutine can wait for the lock long after EndSession has
// returned, and references to that call's locals would dangle.
runtime::Task<void> Release(std::shared_ptr<session::DbSession> record, Ended ended,
                            std::function<void(const Ended&)> done) {
  // The lock is waited for in line: a request working on the session
  // finishes first (a running statement, cancelled, returns early).
  co_await record->mu.Lock();
  // Read under the lock, when no request is changing them, and before the record is handed over to
  // be released.
  ended.rolledBack = record->Tx != nullptr;
  ended.cursorClosed = record->Rows != nullptr;
  co_await session::ReleaseSessionResources(std::move(record), true);
  // Called last, so that the caller hears of the end once the release has finished.
  done(ended);
}

}  // namespace

std::string Rfc3339(system_clock::time_point time) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(time);
  // Rounds down rather than toward zero, which keeps the remainder within 0 to 999 also before
  // 1970: -500 ms becomes -1 s and 500 ms, printed as 23:59:59.500.
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buf;
}

std::vector<SessionView> ListSessions(session::SessionTable& table, bool withStatements) {
  std::vector<session::SessionTable::Listed> listed = table.List();
  // One reading serves all rows, so their ages can be compared with each other.
  const session::Instant now = table.Now();
  std::vector<SessionView> views;
  views.reserve(listed.size());
  for (const auto& [record, prefix] : listed) {
    const SessionActivity& activity = record->activity;
    SessionActivity::Texts texts = activity.ReadTexts(withStatements);
    SessionView v;
    v.handle = record->handle;
    v.idPrefix = prefix;
    v.uid = std::move(texts.uid);
    v.udid = std::move(texts.udid);
    v.client = std::move(texts.client);
    v.created = record->Created.wall;
    v.lastUsedMono = record->lastUsedNanos.load(std::memory_order_relaxed);
    v.lastUsed = WallOf(v.lastUsedMono, now);
    v.transactionMono = activity.TransactionSince();
    // Tests and uses the copy in `v`. The session is not locked, so a second call to
    // TransactionSince() could give another answer if the transaction ended in between. The
    // statement below is handled alike.
    if (v.transactionMono != SessionActivity::kNone) {
      v.transactionSince = WallOf(v.transactionMono, now);
      v.transactionFor = SecondsSince(v.transactionMono, now);
    }
    v.cursorOpen = activity.CursorOpen();
    v.statementMono = activity.StatementSince();
    if (v.statementMono != SessionActivity::kNone) {
      v.statementFor = SecondsSince(v.statementMono, now);
      v.statement = std::move(texts.statement);
    }
    v.holdsConnection = activity.HoldsConnection();
    views.push_back(std::move(v));
  }
  std::sort(views.begin(), views.end(),
            [](const SessionView& a, const SessionView& b) { return OrderKey(a) < OrderKey(b); });
  return views;
}

std::string SessionsJson(const std::vector<SessionView>& views, bool withStatements) {
  std::string out = "[";
  for (const SessionView& v : views) {
    // `out` starts as "[", so a size above 1 means a row has been written and a comma is due. With
    // no sessions the result is "[]".
    if (out.size() > 1) out += ",";
    out += "\n{\"handle\":\"" + std::to_string(v.handle) + "\"";
    AppendTextField(out, "session", v.idPrefix);
    AppendTextField(out, "uid", v.uid);
    AppendTextField(out, "udid", v.udid);
    AppendTextField(out, "client", v.client);
    AppendField(out, "created");
    AppendTime(out, v.created);
    AppendField(out, "last_used");
    AppendTime(out, v.lastUsed);
    AppendField(out, "transaction_open_since");
    AppendTime(out, v.transactionSince);
    AppendField(out, "transaction_open_for");
    AppendSeconds(out, v.transactionFor);
    AppendFlagField(out, "cursor_open", v.cursorOpen);
    AppendField(out, "statement_running_for");
    AppendSeconds(out, v.statementFor);
    // With statements on, a session that runs none shows null; with them off the field is left
    // out, so a reader can tell the two apart.
    if (withStatements && v.statement) {
      AppendTextField(out, "statement", *v.statement);
    } else if (withStatements) {
      AppendField(out, "statement");
      out += "null";
    }
    AppendFlagField(out, "holds_db_connection", v.holdsConnection);
    out += "}";
  }
  out += out.size() > 1 ? "\n]\n" : "]\n";
  return out;
}

std::optional<uint64_t> ParseHandle(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. from_chars reports a larger one
  // as an error and stops at the first character that is no digit, so "12x" fails the end check.
  // Signs and spaces are refused, while "007" reads as 7.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool EndSession(session::SessionTable& table, uint64_t handle, const std::function<void(const Ended&)>& started,
                std::function<void(const Ended&)> done) {
  auto [id, record] = table.FindByHandle(handle);
  // Nothing has been changed yet at this point, and neither callback runs when the result is
  // false.
  if (!record) return false;
  // First the signal, so that a statement running now stops as early as it
  // can; then the entry, so that no new request finds the session.
  record->ended.Cancel(CancelReason::kSessionEnded);
  table.Remove(id);
  // Filled in before the record is moved away. Whether a transaction or a cursor was open is left
  // to Release, which finds out under the lock.
  Ended ended;
  ended.handle = handle;
  ended.idPrefix = id.substr(0, session::kShownIdPrefix);
  ended.uid = record->activity.ReadTexts(false).uid;
  ended.statementWasRunning = record->activity.StatementSince() != SessionActivity::kNone;
  if (started) started(ended);
  // The table no longer holds the record, so the task's own pointer keeps it alive until the
  // release is done. The caller does not wait for that; it learns the outcome through `done`.
  runtime::StartInBackground(Release(std::move(record), std::move(ended), std::move(done)));
  return true;
}

}  // namespace quorvel::admin
