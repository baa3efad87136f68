// The eleven operations.
#include "service/handlers.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "config/globals.hpp"
#include "db/access.hpp"
#include "log/log.hpp"
#include "session/session.hpp"

namespace quorvel::service {
namespace {

using runtime::Task;
using session::DbSession;

constexpr const char* kSessionMapBroken = "session map broken";

thread_local std::string_view requestClient;

// What the admin side shows as the statement of operations that run no SQL
// of the client's.
const std::string kFetchShown = "(Fetch)";
const std::string kBeginShown = "(BeginTrans)";
const std::string kCommitShown = "(CommitTrans)";
const std::string kRollbackShown = "(RollbackTrans)";

int64_t MonoNow() { return session::sessionMap().Now().mono.count(); }

// Records the address of the request now starting in `session`.
void NoteClient(DbSession& session) {
  if (std::string_view client = RequestClientScope::Current(); !client.empty()) session.activity.SetClient(client);
}

// A session found in the table, with its session lock held. The lock is
// declared after the reference, so it is let go first: a record whose last
// reference this is (removed meanwhile) is released unlocked.
struct LockedSession {
  std::shared_ptr<DbSession> session;
  std::unique_lock<session::SessionMutex> lock;

  DbSession* operator->() const { return session.get(); }
};

// The session under `id` with its lock held; nothing when the id names no
// session, or names one whose Login has not yet given it a handle (or whose
// handle was closed meanwhile: a Logout or a time-out). The table lock is
// taken only inside the lookup.
Task<std::optional<LockedSession>> FindSession(const std::string& id) {
  std::shared_ptr<DbSession> found = session::LookupSession(id);
  if (!found) co_return std::nullopt;
  session::sessionMap().Touch(*found);
  NoteClient(*found);
  co_await found->mu.Lock();
  LockedSession locked{std::move(found), {}};
  locked.lock = std::unique_lock<session::SessionMutex>(locked.session->mu, std::adopt_lock);
  if (!locked->Db) co_return std::nullopt;
  co_return locked;
}

soap::Result Failed(std::string text) { return soap::Result{false, std::move(text)}; }

// The outcome of a statement operation as a Result.
soap::Result ResultOf(const Status& status) {
  return status.ok() ? soap::Result{} : Failed(status.message());
}

// A present row of no columns.
soap::ArrayOfCol EmptyRow() { return soap::ArrayOfCol{}; }

}  // namespace

RequestClientScope::RequestClientScope(std::string_view address) : previous_(requestClient) {
  requestClient = address;
}

RequestClientScope::~RequestClientScope() { requestClient = previous_; }

std::string_view RequestClientScope::Current() { return requestClient; }

// ---- Session operations ----

Answer<soap::LoginResponse> LoginFunc(const soap::Login& req, const std::string& id) {
  soap::LoginResponse resp{soap::Result{}};
  // Shown to operators from now on, also while the database is opened.
  if (std::shared_ptr<DbSession> created = session::LookupSession(id)) {
    created->activity.SetLogin(req.Uid, req.Udid);
    NoteClient(*created);
  }
  // No lock is held while the database is opened: nobody knows the id yet.
  StatusOr<std::unique_ptr<db::Handle>> opened = co_await db::OpenDatabase(config::Globals.ConnStr, req);
  if (!opened.ok()) {
    session::RemoveSession(id);
    log::Print("database connect fail " + opened.status().message());
    co_return opened.status();
  }
  std::shared_ptr<DbSession> found = session::LookupSession(id);
  if (!found) {
    // Removed meanwhile (the sweep): the handle belongs to nobody and is
    // closed on the way out.
    resp.LoginResult = Failed("fail to set db to session " + id);
    co_return resp;
  }
  co_await found->mu.Lock();
  found->Db = std::move(opened).value();
  found->mu.unlock();
  co_return resp;
}

Answer<soap::LogoutResponse> LogoutFunc(const soap::Logout&, const std::string& id) {
  soap::LogoutResponse resp{soap::Result{}};
  std::shared_ptr<DbSession> found = session::LookupSession(id);
  if (!found) {
    log::Print("session map broken.");
    co_return resp;
  }
  co_await found->mu.Lock();
  // The table entry goes while the session lock is held, as it may.
  session::RemoveSession(id);
  co_await session::ReleaseSessionResources(found, true);
  log::Print("session " + id + " deleted");
  co_return resp;
}

Answer<soap::GetLastErrorTextResponse> GetLastErrorTextFunc(const soap::GetLastErrorText&, const std::string&) {
  co_return soap::GetLastErrorTextResponse{};
}

// ---- Statement operations ----

Answer<soap::ExecuteResponse> ExecuteFunc(const soap::Execute& req, const std::string& id) {
  std::optional<LockedSession> s = co_await FindSession(id);
  if (!s) co_return soap::ExecuteResponse{Failed(kSessionMapBroken)};
  session::RunningStatement running((*s)->activity, &req.Sql);
  Status ran = co_await db::ExecuteSql(*(*s)->Db, (*s)->Tx.get(), req.Sql);
  co_return soap::ExecuteResponse{ResultOf(ran)};
}

Answer<soap::QueryResponse> QueryFunc(const soap::Query& req, const std::string& id) {
  soap::QueryResult result{true, "", EmptyRow()};
  std::optional<LockedSession> s = co_await FindSession(id);
  if (!s) {
    result.result = false;
    result.LastErrorText = kSessionMapBroken;
    co_return soap::QueryResponse{std::move(result)};
  }
  DbSession& session = *s->session;
  session::RunningStatement running(session.activity, &req.Sql);
  StatusOr<std::optional<db::FirstRow>> first =
      co_await db::QueryAndFetchOne(*session.Db, session.Tx.get(), req.Sql);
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
    if (session.Rows) co_await session.Rows->Close();
    session.Rows = std::move(row.cursor);
    session.activity.CursorOpened(session.Tx != nullptr);
  }
  co_return soap::QueryResponse{std::move(result)};
}

Answer<soap::FetchResponse> FetchFunc(const soap::Fetch&, const std::string& id) {
  soap::QueryResult result{true, "", EmptyRow()};
  std::optional<LockedSession> s = co_await FindSession(id);
  if (!s) {
    result.result = false;
    result.LastErrorText = kSessionMapBroken;
    co_return soap::FetchResponse{std::move(result)};
  }
  DbSession& session = *s->session;
  if (!session.Rows) co_return Status::Error(kFetchWithoutCursor);
  session::RunningStatement running(session.activity, &kFetchShown);
  StatusOr<std::optional<soap::ArrayOfCol>> next = co_await db::FetchOne(*session.Rows);
  if (!next.ok()) {
    result.result = false;
    result.LastErrorText = next.status().message();
    session.activity.CursorDrained();
  } else if (!next.value()) {
    result.result = false;
    result.Row.reset();
    session.activity.CursorDrained();
  } else {
    result.Row = std::move(*next.value());
  }
  co_return soap::FetchResponse{std::move(result)};
}

Answer<soap::EndQueryResponse> EndQueryFunc(const soap::EndQuery&, const std::string& id) {
  std::optional<LockedSession> s = co_await FindSession(id);
  if (!s) co_return soap::EndQueryResponse{Failed("session broken")};
  if ((*s)->Rows) {
    co_await (*s)->Rows->Close();  // the outcome is of no interest
    (*s)->Rows.reset();
  }
  (*s)->activity.CursorClosed();
  co_return soap::EndQueryResponse{soap::Result{}};
}

Answer<soap::QueryRowsResponse> QueryRowsFunc(const soap::QueryRows& req, const std::string& id) {
  soap::QueryRowsResult result;
  std::optional<LockedSession> s = co_await FindSession(id);
  if (!s) {
    result.result = false;
    result.LastErrorText = "session  map broken";
    co_return soap::QueryRowsResponse{std::move(result)};
  }
  // The request's maxRows is not used: Globals.MaxRows alone caps the rows.
  // The rows go straight into the reply's XML as they are read.
  result.Rows = soap::ArrayOfArrayOfCol{};
  session::RunningStatement running((*s)->activity, &req.Sql);
  Status read = co_await db::QueryAndFetchAllEncoded(*(*s)->Db, (*s)->Tx.get(), req.Sql, result.Rows->Encoded);
  if (!read.ok()) {
    result.result = false;
    result.LastErrorText = read.message();
  }
  co_return soap::QueryRowsResponse{std::move(result)};
}

// ---- Transaction operations ----

Answer<soap::BeginTransResponse> BeginTransFunc(const soap::BeginTrans&, const std::string& id) {
  std::optional<LockedSession> s = co_await FindSession(id);
  if (!s) co_return soap::BeginTransResponse{Failed(kSessionMapBroken)};
  DbSession& session = *s->session;
  session::RunningStatement running(session.activity, &kBeginShown);
  if (session.Tx) {
    // A transaction the client drops this way is never committed; rolled
    // back at once, it lets go of its locks and its connection.
    (void)co_await session.Tx->Rollback();
    session.Tx.reset();
    session.activity.TransactionEnded();
  }
  StatusOr<std::unique_ptr<db::Tx>> begun = co_await session.Db->Begin();
  if (!begun.ok()) co_return soap::BeginTransResponse{Failed(begun.status().message())};
  session.Tx = std::move(begun).value();
  session.activity.TransactionBegun(MonoNow());
  co_return soap::BeginTransResponse{soap::Result{}};
}

namespace {

// Commit or roll back the session's transaction; the session is without one
// afterwards whatever the database reported.
Task<soap::Result> EndTransaction(const std::string& id, bool commit) {
  std::optional<LockedSession> s = co_await FindSession(id);
  if (!s) co_return Failed(kSessionMapBroken);
  DbSession& session = *s->session;
  if (!session.Tx) co_return Failed("transaction not started");
  session::RunningStatement running(session.activity, commit ? &kCommitShown : &kRollbackShown);
  // Not a conditional expression: g++ 12 destroys the temporaries of a
  // co_await inside one twice.
  Status ended;
  if (commit) {
    ended = co_await session.Tx->Commit();
  } else {
    ended = co_await session.Tx->Rollback();
  }
  session.Tx.reset();
  session.activity.TransactionEnded();
  co_return ResultOf(ended);
}

}  // namespace

Answer<soap::CommitTransResponse> CommitTransFunc(const soap::CommitTrans&, const std::string& id) {
  soap::Result result = co_await EndTransaction(id, true);
  co_return soap::CommitTransResponse{std::move(result)};
}

Answer<soap::RollbackTransResponse> RollbackTransFunc(const soap::RollbackTrans&, const std::string& id) {
  soap::Result result = co_await EndTransaction(id, false);
  co_return soap::RollbackTransResponse{std::move(result)};
}

}  // namespace quorvel::service
