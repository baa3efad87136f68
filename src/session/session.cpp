// The session table: making ids, lookup, removal and the sweep of stale
// sessions, each a short step under the table lock.
#include "session/session.hpp"

#include <vector>

#include "log/log.hpp"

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
    record->Created = clock_.Now();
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
  // Records whose last reference is the table are destroyed here, after the
  // table lock, since that may close database connections.
  std::vector<std::shared_ptr<DbSession>> removed;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    // Created is written before the record is published and never again, so
    // it is read without the session lock (the sweep never waits for one).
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

size_t SessionTable::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

SessionTable::Stats SessionTable::CurrentStats() {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{static_cast<int64_t>(map_.size()), removedBySweep_, removedByIdleTimeout_};
}

std::vector<std::shared_ptr<DbSession>> SessionTable::TakeAll() {
  std::vector<std::shared_ptr<DbSession>> all;
  std::lock_guard<std::mutex> lock(mu_);
  all.reserve(map_.size());
  for (auto& entry : map_) all.push_back(std::move(entry.second));
  map_.clear();
  return all;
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

void CloseAllSessions() {
  for (const std::shared_ptr<DbSession>& session : sessionMap().TakeAll()) {
    // Taking the session lock waits for an operation still running on it;
    // the order (cursor, transaction, handle) is the one of the record's
    // own destruction, spelled out so that it happens now, whoever else
    // still holds a reference.
    std::lock_guard<SessionMutex> lock(session->mu);
    session->Rows.reset();
    if (session->Tx) {
      session->Tx->Rollback();
      session->Tx.reset();
    }
    if (session->Db) session->Db->Close();
  }
}

}  // namespace quorvel::session
