#include "service/handlers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/globals.hpp"
#include "db/access.hpp"
#include "runtime/worker_pool.hpp"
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
  std::unique_lock<session::SessionMutex> lock;

  DbSession* operator->() const { return session.get(); }
};

// The session under `id` with its lock held; nothing when the id names no
// session, or names one whose Login has not yet given it a handle. The table
// lock is taken only inside the lookup.
std::optional<LockedSession> FindSession(const std::string& id) {
  std::shared_ptr<DbSession> found = session::LookupSession(id);
  if (!found) return std::nullopt;
  LockedSession locked{std::move(found), {}};
  locked.lock = std::unique_lock<session::SessionMutex>(locked.session->mu);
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
  std::lock_guard<session::SessionMutex> lock(found->mu);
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
  std::lock_guard<session::SessionMutex> lock(found->mu);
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

namespace {

// The registration of a database connection's socket with the I/O context,
// kept with the connection from one statement to the next. It watches a
// duplicate of the socket, so that it never outlives the descriptor it
// names, whenever the client library closes its own; and it holds the I/O
// context, which must outlive every object bound to it.
struct SocketWatch {
  std::shared_ptr<void> ioOwner;  // declared first: let go last
  boost::asio::posix::stream_descriptor descriptor;
  int source;  // the client library's descriptor

  SocketWatch(std::shared_ptr<void> owner, const boost::asio::any_io_executor& executor, int fd)
      : ioOwner(std::move(owner)), descriptor(executor), source(fd) {}
};

// The executor that runs the I/O context behind a connection's strand.
boost::asio::any_io_executor ContextExecutor(const boost::asio::any_io_executor& executor) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const Strand* strand = executor.target<Strand>()) return strand->get_inner_executor();
  return executor;
}

// The connection's watch for `pending`, made on first use; null when the
// socket cannot be watched (out of descriptors).
SocketWatch* WatchFor(db::PendingExec& pending, const boost::asio::any_io_executor& executor,
                      const std::shared_ptr<void>& ioOwner) {
  std::shared_ptr<void>& slot = pending.SocketWatch();
  auto* watch = static_cast<SocketWatch*>(slot.get());
  int fd = pending.Socket();
  if (watch && watch->source == fd) return watch;
  slot.reset();
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  auto made = std::make_shared<SocketWatch>(ioOwner, ContextExecutor(executor), fd);
  boost::system::error_code ec;
  made->descriptor.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return nullptr;
  }
  slot = made;
  return made.get();
}

// One Execute in flight without a blocked thread. Holds the session lock
// from start to answer; the lock is let go before the answer is given, so
// that the client's next request finds the session free. Readiness is
// waited for on the I/O context; the answer is made on the connection's
// executor.
class AsyncExecute : public std::enable_shared_from_this<AsyncExecute> {
 public:
  AsyncExecute(std::shared_ptr<DbSession> session, std::unique_ptr<db::PendingExec> pending,
               const boost::asio::any_io_executor& executor, const std::shared_ptr<void>& ioOwner,
               std::function<void(std::optional<soap::ExecuteResponse>)> done)
      : session_(std::move(session)),
        pending_(std::move(pending)),
        executor_(executor),
        watch_(WatchFor(*pending_, executor, ioOwner)),
        done_(std::move(done)) {}

  ~AsyncExecute() {
    // Left unanswered (the server stops): the statement is abandoned.
    Finish();
  }

  void Wait(db::PendingExec::Step step) {
    using boost::asio::posix::descriptor_base;
    if (watch_ == nullptr) {
      // Not watched (no descriptor was left to watch it with): a pool
      // thread waits instead, never the I/O thread.
      auto events = static_cast<short>(step == db::PendingExec::Step::kWaitWrite ? POLLOUT : POLLIN);
      runtime::WorkerPool::Shared().Post([self = shared_from_this(), events] {
        pollfd pfd{self->pending_->Socket(), events, 0};
        (void)::poll(&pfd, 1, -1);
        boost::asio::dispatch(self->executor_, [self] { self->OnReady({}); });
      });
      return;
    }
    auto what = step == db::PendingExec::Step::kWaitWrite ? descriptor_base::wait_write : descriptor_base::wait_read;
    watch_->descriptor.async_wait(what, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      boost::asio::dispatch(self->executor_, [self] { self->OnReady({}); });
    });
  }

 private:
  void OnReady(const boost::system::error_code&) {
    for (;;) {
      Status result;
      db::PendingExec::Step step = pending_->Continue(result);
      if (step == db::PendingExec::Step::kWaitWrite) return Wait(step);
      if (step == db::PendingExec::Step::kWaitRead) {
        // libpq may leave data in the socket: look before waiting.
        pollfd pfd{pending_->Socket(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0) continue;
        return Wait(step);
      }
      auto done = std::move(done_);
      Finish();
      if (step == db::PendingExec::Step::kRunBlocking) return done(std::nullopt);
      return done(soap::ExecuteResponse{ResultOf(result)});
    }
  }

  // Lets go of the connection and the lock.
  void Finish() {
    if (!session_) return;
    pending_.reset();
    session_->mu.unlock();
    session_.reset();
  }

  std::shared_ptr<DbSession> session_;  // its lock held until Finish
  std::unique_ptr<db::PendingExec> pending_;
  boost::asio::any_io_executor executor_;
  SocketWatch* watch_;  // the connection's, which pending_ keeps
  std::function<void(std::optional<soap::ExecuteResponse>)> done_;
};

}  // namespace

bool StartExecute(const soap::Execute& req, const std::string& id, const boost::asio::any_io_executor& executor,
                  const std::shared_ptr<void>& ioOwner,
                  std::function<void(std::optional<soap::ExecuteResponse>)> done) {
  std::shared_ptr<DbSession> session = session::LookupSession(id);
  if (!session || !session->mu.try_lock()) return false;
  std::unique_lock<session::SessionMutex> lock(session->mu, std::adopt_lock);
  if (!session->Db) return false;
  std::unique_ptr<db::PendingExec> pending = db::StartExecuteSql(*session->Db, session->Tx.get(), req.Sql);
  if (!pending) return false;
  lock.release();  // from here the AsyncExecute holds the lock
  auto op =
      std::make_shared<AsyncExecute>(std::move(session), std::move(pending), executor, ioOwner, std::move(done));
  op->Wait(db::PendingExec::Step::kWaitRead);
  return true;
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
