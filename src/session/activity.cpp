// The operator's view of a session: the texts under their own small lock,
// the rest in atomics.
#include "session/activity.hpp"

#include <algorithm>
#include <cstring>

#include "session/session.hpp"

namespace quorvel::session {

void SessionActivity::SetLogin(std::string_view uid, std::string_view udid) {
  std::lock_guard<std::mutex> lock(mu_);
  uid_.assign(uid);
  udid_.assign(udid);
}

void SessionActivity::SetClient(std::string_view address) {
  const size_t n = std::min(address.size(), client_.size());
  std::lock_guard<std::mutex> lock(mu_);
  std::memcpy(client_.data(), address.data(), n);
  clientSize_ = n;
}

void SessionActivity::Released() {
  txSince_.store(kNone, std::memory_order_relaxed);
  CursorClosed();
}

void SessionActivity::StatementStarted(int64_t now, const std::string* sql) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    statement_ = sql;
  }
  statementSince_.store(now, std::memory_order_relaxed);
}

void SessionActivity::StatementEnded() {
  statementSince_.store(kNone, std::memory_order_relaxed);
  // After this the text may go away: a reader copies it under the lock.
  std::lock_guard<std::mutex> lock(mu_);
  statement_ = nullptr;
}

SessionActivity::Texts SessionActivity::ReadTexts(bool withStatement) const {
  Texts texts;
  std::lock_guard<std::mutex> lock(mu_);
  texts.uid = uid_;
  texts.udid = udid_;
  texts.client.assign(client_.data(), clientSize_);
  if (withStatement && statement_) texts.statement = *statement_;
  return texts;
}

RunningStatement::RunningStatement(SessionActivity& activity, const std::string* sql) : activity_(activity) {
  activity_.StatementStarted(sessionMap().Now().mono.count(), sql);
}

}  // namespace quorvel::session
