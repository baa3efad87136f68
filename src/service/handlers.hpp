// The eleven operation handlers. Each takes the decoded operation record and
// the session id (for Login the id of the session created for this request,
// otherwise the client's session_id cookie, which may name no session) and
// answers a response record, or an error that the endpoint turns into a SOAP
// fault. Only LoginFunc (the database cannot be opened) and FetchFunc (the
// session has no cursor) ever answer an error; every other outcome travels in
// the record's result and lastErrorText.
//
// Locking: a handler finds its session under the table lock, then holds the
// session's own lock until its answer is made; the table lock is never held
// across a database call. Handlers may block on the database: run them off
// the I/O threads (GetLastErrorTextFunc excepted, which touches nothing).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/status.hpp"
#include "soap/messages.hpp"

namespace quorvel::service {

StatusOr<soap::LoginResponse> LoginFunc(const soap::Login& req, const std::string& id);
StatusOr<soap::LogoutResponse> LogoutFunc(const soap::Logout& req, const std::string& id);
StatusOr<soap::GetLastErrorTextResponse> GetLastErrorTextFunc(const soap::GetLastErrorText& req,
                                                              const std::string& id);

StatusOr<soap::ExecuteResponse> ExecuteFunc(const soap::Execute& req, const std::string& id);
StatusOr<soap::QueryResponse> QueryFunc(const soap::Query& req, const std::string& id);
StatusOr<soap::FetchResponse> FetchFunc(const soap::Fetch& req, const std::string& id);
StatusOr<soap::EndQueryResponse> EndQueryFunc(const soap::EndQuery& req, const std::string& id);
StatusOr<soap::QueryRowsResponse> QueryRowsFunc(const soap::QueryRows& req, const std::string& id);

StatusOr<soap::BeginTransResponse> BeginTransFunc(const soap::BeginTrans& req, const std::string& id);
StatusOr<soap::CommitTransResponse> CommitTransFunc(const soap::CommitTrans& req, const std::string& id);
StatusOr<soap::RollbackTransResponse> RollbackTransFunc(const soap::RollbackTrans& req,
                                                        const std::string& id);

// Execute without a thread waiting for the database: when the session is
// free at once and its database can run the statement that way (an idle
// connection, a driver that supports it), sends the statement, waits for the
// answer on `executor` and calls `done` there with the response, and returns
// true. A done called with no value means the statement could not be sent
// after all and nothing ran: run ExecuteFunc. False when nothing was done:
// run ExecuteFunc instead.
// `ioOwner` keeps the I/O context behind `executor` alive (the
// registration of the database socket stays with the connection).
bool StartExecute(const soap::Execute& req, const std::string& id, const boost::asio::any_io_executor& executor,
                  const std::shared_ptr<void>& ioOwner,
                  std::function<void(std::optional<soap::ExecuteResponse>)> done);

// The fault text of Fetch in a session that has no cursor.
inline constexpr const char* kFetchWithoutCursor =
    "Fetch needs an open cursor: this session has none (run Query first)";

}  // namespace quorvel::service
