#include "service/handlers.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/globals.hpp"
#include "db/access.hpp"
#include "log/log.hpp"
#include "session/session.hpp"

namespace quorvel::service {
namespace {

using session::DbSession;

constexpr const char* kSessionMapBroken = "session map broken";

// A session found in the table, with its session lock held. The lock is
// declared after the reference, so it is let go first: a record whose last
// reference this is (removed meanwhile) is released unlocked.
struct LockedSession {
  std::shared_ptr<DbSession> session;
  std::unique_lock<std::mutex> lock;

  DbSession* operator->() const { return session.get(); }
};

// The session under `id` with its lock held; nothing when the id names no
// session, or names one whose Login has not yet given it a handle. The table
// lock is taken only inside the lookup.
std::optional<LockedSession> FindSession(const std::string& id) {
  std::shared_ptr<DbSession> found = session::LookupSession(id);
  if (!found) return std::nullopt;
  LockedSession locked{std::move(found), {}};
  locked.lock = std::unique_lock<std::mutex>(locked.session->mu);
  if (!locked->Db) return std::nullopt;
  return locked;
}

soap::Result Failed(std::string text) { return soap::Result{false, std::move(text)}; }

// The outcome of a statement operation as a Result.
soap::Result ResultOf(const Status& status) {
  return status.ok() ? soap::Result{} : Failed(status.message());
}

// A present row of no columns.
soap::ArrayOfCol EmptyRow() { return soap::ArrayOfCol{}; }

}  // namespace

// ---- Session operations ----

StatusOr<soap::LoginResponse> LoginFunc(const soap::Login& req, const std::string& id) {
  soap::LoginResponse resp{soap::Result{}};
  // No lock is held while the database is opened: nobody knows the id yet.
  StatusOr<std::unique_ptr<db::Handle>> opened = db::OpenDatabase(config::Globals.ConnStr, req);
  if (!opened.ok()) {
    session::RemoveSession(id);
    log::Print("database connect fail " + opened.status().message());
    return opened.status();
  }
  std::shared_ptr<DbSession> found = session::LookupSession(id);
  if (!found) {
    // Removed meanwhile (the sweep): the handle belongs to nobody and is
    // closed on the way out.
    resp.LoginResult = Failed("fail to set db to session " + id);
    return resp;
  }
  std::lock_guard<std::mutex> lock(found->mu);
  found->Db = std::move(opened).value();
  return resp;
}

StatusOr<soap::LogoutResponse> LogoutFunc(const soap::Logout&, const std::string& id) {
  soap::LogoutResponse resp{soap::Result{}};
  std::shared_ptr<DbSession> found = session::LookupSession(id);
  if (!found) {
    log::Print("session map broken.");
    return resp;
  }
  std::lock_guard<std::mutex> lock(found->mu);
  // Nothing is ever committed that the client did not commit: the cursor is
  // closed and an open transaction rolled back before the handle closes.
  found->Rows.reset();
  if (found->Tx) {
    (void)found->Tx->Rollback();
    found->Tx.reset();
  }
  if (found->Db) found->Db->Close();
  session::RemoveSession(id);
  log::Print("session " + id + " deleted");
  return resp;
}

StatusOr<soap::GetLastErrorTextResponse> GetLastErrorTextFunc(const soap::GetLastErrorText&,
                                                              const std::string&) {
  return soap::GetLastErrorTextResponse{};
}

// ---- Statement operations ----

StatusOr<soap::ExecuteResponse> ExecuteFunc(const soap::Execute& req, const std::string& id) {
  std::optional<LockedSession> s = FindSession(id);
  if (!s) return soap::ExecuteResponse{Failed(kSessionMapBroken)};
  return soap::ExecuteResponse{ResultOf(db::ExecuteSql(*(*s)->Db, (*s)->Tx.get(), req.Sql))};
}

StatusOr<soap::QueryResponse> QueryFunc(const soap::Query& req, const std::string& id) {
  soap::QueryResult result{true, "", EmptyRow()};
  std::optional<LockedSession> s = FindSession(id);
  if (!s) {
    result.result = false;
    result.LastErrorText = kSessionMapBroken;
    return soap::QueryResponse{std::move(result)};
  }
  DbSession& session = *s->session;
  StatusOr<std::optional<db::FirstRow>> first = db::QueryAndFetchOne(*session.Db, session.Tx.get(), req.Sql);
  if (!first.ok()) {
    result.result = false;
    result.LastErrorText = first.status().message();
  } else if (!first.value()) {
    // No row: the session's cursor, if any, stays current.
    result.result = false;
  } else {
    db::FirstRow& row = *first.value();
    result.Row = std::move(row.row);
    // The replaced cursor is never read again: close it now, so that it
    // lets go of its connection.
    session.Rows.reset();
    session.Rows = std::move(row.cursor);
  }
  return soap::QueryResponse{std::move(result)};
}

StatusOr<soap::FetchResponse> FetchFunc(const soap::Fetch&, const std::string& id) {
  soap::QueryResult result{true, "", EmptyRow()};
  std::optional<LockedSession> s = FindSession(id);
  if (!s) {
    result.result = false;
    result.LastErrorText = kSessionMapBroken;
    return soap::FetchResponse{std::move(result)};
  }
  DbSession& session = *s->session;
  if (!session.Rows) return Status::Error(kFetchWithoutCursor);
  StatusOr<std::optional<soap::ArrayOfCol>> next = db::FetchOne(*session.Rows);
  if (!next.ok()) {
    result.result = false;
    result.LastErrorText = next.status().message();
  } else if (!next.value()) {
    result.result = false;
    result.Row.reset();
  } else {
    result.Row = std::move(*next.value());
  }
  return soap::FetchResponse{std::move(result)};
}

StatusOr<soap::EndQueryResponse> EndQueryFunc(const soap::EndQuery&, const std::string& id) {
  std::optional<LockedSession> s = FindSession(id);
  if (!s) return soap::EndQueryResponse{Failed("session broken")};
  (*s)->Rows.reset();  // closes it; the outcome is of no interest
  return soap::EndQueryResponse{soap::Result{}};
}

StatusOr<soap::QueryRowsResponse> QueryRowsFunc(const soap::QueryRows& req, const std::string& id) {
  soap::QueryRowsResult result;
  std::optional<LockedSession> s = FindSession(id);
  if (!s) {
    result.result = false;
    result.LastErrorText = "session  map broken";
    return soap::QueryRowsResponse{std::move(result)};
  }
  // The request's maxRows is not used: Globals.MaxRows alone caps the rows.
  StatusOr<soap::ArrayOfArrayOfCol> rows = db::QueryAndFetchAll(*(*s)->Db, (*s)->Tx.get(), req.Sql);
  if (!rows.ok()) {
    result.result = false;
    result.LastErrorText = rows.status().message();
    result.Rows = soap::ArrayOfArrayOfCol{};
  } else {
    result.Rows = std::move(rows).value();
  }
  return soap::QueryRowsResponse{std::move(result)};
}

// ---- Transaction operations ----

StatusOr<soap::BeginTransResponse> BeginTransFunc(const soap::BeginTrans&, const std::string& id) {
  std::optional<LockedSession> s = FindSession(id);
  if (!s) return soap::BeginTransResponse{Failed(kSessionMapBroken)};
  DbSession& session = *s->session;
  if (session.Tx) {
    // A transaction the client drops this way is never committed; rolled
    // back at once, it lets go of its locks and its connection.
    (void)session.Tx->Rollback();
    session.Tx.reset();
  }
  StatusOr<std::unique_ptr<db::Tx>> begun = session.Db->Begin();
  if (!begun.ok()) return soap::BeginTransResponse{Failed(begun.status().message())};
  session.Tx = std::move(begun).value();
  return soap::BeginTransResponse{soap::Result{}};
}

namespace {

// Commit or roll back the session's transaction; the session is without one
// afterwards whatever the database reported.
soap::Result EndTransaction(const std::string& id, bool commit) {
  std::optional<LockedSession> s = FindSession(id);
  if (!s) return Failed(kSessionMapBroken);
  DbSession& session = *s->session;
  if (!session.Tx) return Failed("transaction not started");
  Status ended = commit ? session.Tx->Commit() : session.Tx->Rollback();
  session.Tx.reset();
  return ResultOf(ended);
}

}  // namespace

StatusOr<soap::CommitTransResponse> CommitTransFunc(const soap::CommitTrans&, const std::string& id) {
  return soap::CommitTransResponse{EndTransaction(id, true)};
}

StatusOr<soap::RollbackTransResponse> RollbackTransFunc(const soap::RollbackTrans&, const std::string& id) {
  return soap::RollbackTransResponse{EndTransaction(id, false)};
}

}  // namespace quorvel::service
