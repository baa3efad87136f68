// The session table: making ids, lookup, removal and the sweep of stale
// sessions, each a short step under the table lock.
#include "session/session.hpp"

#include <algorithm>
#include <vector>

#include "config/globals.hpp"
#include "db/connection_pool.hpp"
#include "log/log.hpp"
#include "runtime/background.hpp"
#include "runtime/io.hpp"

namespace quorvel::session {
namespace {

// Sessions live this long on the monotonic clock, counted from creation.
constexpr std::chrono::nanoseconds kMaxAge = std::chrono::hours(24);

}  // namespace

SessionTable::SessionTable(Clock& clock, RandomSource& random) : clock_(clock), random_(random) {}

std::pair<std::string, std::shared_ptr<DbSession>> SessionTable::GetNewSessionID() {
  auto record = std::make_shared<DbSession>();
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Draw, check and store in one step, so that two logins never share an id.
    do {
      id = StringWithCharset(kSessionIdLength, kSessionIdAlphabet, random_);
    } while (map_.contains(id));
    record->handle = ++lastHandle_;
    record->Created = clock_.Now();
    record->lastUsedNanos.store(record->Created.mono.count(), std::memory_order_relaxed);
    map_.emplace(id, record);
  }
  log::Print("session created " + id + "\n");
  return {std::move(id), std::move(record)};
}

std::shared_ptr<DbSession> SessionTable::Lookup(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  return it->second;
}

void SessionTable::Remove(std::string_view id) {
  std::shared_ptr<DbSession> removed;  // released after the table lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  removed = std::move(it->second);
  map_.erase(it);
}

void SessionTable::CleanupZombieSeseion() {
  const Instant reference = clock_.Now();
  log::Print("clean up started " + FormatInstant(reference));
  std::vector<std::shared_ptr<DbSession>> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      // Created is written before the record is published and never again,
      // so it is read without the session lock (the sweep never waits for
      // one).
      if (reference.mono - it->second->Created.mono > kMaxAge) {
        log::Print("session delted " + it->first + "\n");
        ++removedBySweep_;
        removed.push_back(std::move(it->second));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // What they hold goes once no request works on them any more.
  for (auto& session : removed) runtime::StartInBackground(ReleaseSessionResources(std::move(session), false));
}

void SessionTable::Touch(DbSession& session) {
  session.lastUsedNanos.store(clock_.Now().mono.count(), std::memory_order_relaxed);
}

void SessionTable::RemoveIdle(std::chrono::nanoseconds idle) {
  const int64_t now = clock_.Now().mono.count();
  std::vector<std::shared_ptr<DbSession>> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      DbSession& session = *it->second;
      // A request working on the session holds its lock: that is use. Only
      // tried, never waited for, under the table lock.
      if (now - session.lastUsedNanos.load(std::memory_order_relaxed) > idle.count() && session.mu.try_lock()) {
        if (now - session.lastUsedNanos.load(std::memory_order_relaxed) > idle.count()) {
          log::Print("session delted " + it->first + "\n");
          ++removedByIdleTimeout_;
          removed.push_back(std::move(it->second));
          it = map_.erase(it);
          continue;
        }
        session.mu.unlock();
      }
      ++it;
    }
  }
  for (auto& session : removed) runtime::StartInBackground(ReleaseSessionResources(std::move(session), true));
}

std::vector<std::shared_ptr<DbSession>> SessionTable::TakeAll() {
  std::vector<std::shared_ptr<DbSession>> all;
  std::lock_guard<std::mutex> lock(mu_);
  all.reserve(map_.size());
  for (auto& [id, session] : map_) all.push_back(std::move(session));
  map_.clear();
  return all;
}

std::vector<SessionTable::Listed> SessionTable::List() {
  std::vector<Listed> all;
  std::lock_guard<std::mutex> lock(mu_);
  all.reserve(map_.size());
  for (const auto& [id, session] : map_) all.push_back(Listed{session, id.substr(0, kShownIdPrefix)});
  return all;
}

std::pair<std::string, std::shared_ptr<DbSession>> SessionTable::FindByHandle(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, session] : map_) {
    if (session->handle == handle) return {id, session};
  }
  return {};
}

size_t SessionTable::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

SessionTable::Stats SessionTable::CurrentStats() {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{static_cast<int64_t>(map_.size()), removedBySweep_, removedByIdleTimeout_};
}

SessionTable& sessionMap() {
  static SessionTable* const table = new SessionTable();
  return *table;
}

std::pair<std::string, std::shared_ptr<DbSession>> GetNewSessionID() {
  return sessionMap().GetNewSessionID();
}

std::shared_ptr<DbSession> LookupSession(std::string_view id) { return sessionMap().Lookup(id); }

void RemoveSession(std::string_view id) { sessionMap().Remove(id); }

void CleanupZombieSeseion() { sessionMap().CleanupZombieSeseion(); }

SessionStats CurrentSessionStats() { return sessionMap().CurrentStats(); }

runtime::Task<void> ReleaseSessionResources(std::shared_ptr<DbSession> session, bool locked) {
  if (!locked) co_await session->mu.Lock();
  // Nothing is ever committed that the client did not commit.
  if (session->Rows) {
    co_await session->Rows->Close();
    session->Rows.reset();
  }
  if (session->Tx) {
    (void)co_await session->Tx->Rollback();
    session->Tx.reset();
  }
  if (session->Db) {
    session->Db->Close();
    session->Db.reset();
  }
  session->activity.Released();
  session->mu.unlock();
}

namespace {

// Releases one session at stop: at once when it is free; when a request
// still works on it, after that request, or not at all if it takes longer
// than the grace (see CloseAllSessions).
runtime::Task<void> ReleaseAtStop(std::shared_ptr<DbSession> session, std::chrono::steady_clock::time_point until,
                                  int& left) {
  while (!session->mu.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) {
      --left;
      co_return;
    }
    co_await runtime::Sleep(std::chrono::milliseconds(10));
  }
  co_await ReleaseSessionResources(std::move(session), true);
  --left;
}

runtime::Task<void> ReleaseAll(std::vector<std::shared_ptr<DbSession>> all, std::chrono::milliseconds grace) {
  // Side by side: one session's request may wait for a lock that another
  // session's transaction holds until it is rolled back.
  const runtime::Home& home = co_await runtime::CurrentHome{};
  auto until = std::chrono::steady_clock::now() + grace;
  int left = static_cast<int>(all.size());
  for (auto& session : all) runtime::Start(home, ReleaseAtStop(std::move(session), until, left));
  while (left > 0) co_await runtime::Sleep(std::chrono::milliseconds(5));
}

}  // namespace

void CloseAllSessions(std::chrono::milliseconds grace) {
  runtime::RunSync(ReleaseAll(sessionMap().TakeAll(), grace));
  for (auto& pool : db::ProcessPools()) pool->Shutdown();
}

void StartIdleTimeout() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int64_t seconds = config::Globals.SessionIdleTimeoutSeconds;
    if (seconds <= 0) return;
    runtime::StartInBackground([](std::chrono::seconds idle) -> runtime::Task<void> {
      // Checked a few times per time-out, so a session goes at most a
      // quarter late (and at least once a minute).
      auto period = std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(100),
                                                          std::chrono::milliseconds(60'000));
      for (;;) {
        co_await runtime::Sleep(period);
        sessionMap().RemoveIdle(idle);
      }
    }(std::chrono::seconds(seconds)));
  });
}

}  // namespace quorvel::session
