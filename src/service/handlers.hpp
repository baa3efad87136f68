// The eleven operation handlers. Each takes the decoded operation record and
// the session id (for Login the id of the session created for this request,
// otherwise the client's session_id cookie, which may name no session) and
// answers a response record, or an error that the endpoint turns into a SOAP
// fault. Only LoginFunc (the database cannot be opened) and FetchFunc (the
// session has no cursor) ever answer an error; every other outcome travels in
// the record's result and lastErrorText.
//
// Each handler is a task: it waits for the session lock and for the
// database without holding a thread.
//
// Locking: a handler finds its session under the table lock, then holds the
// session's own lock until its answer is made; the table lock is never held
// across a database call.
#pragma once

#include <string>
#include <string_view>

#include "base/status.hpp"
#include "runtime/task.hpp"
#include "soap/messages.hpp"

namespace quorvel::service {

template <typename T>
using Answer = runtime::Task<StatusOr<T>>;

Answer<soap::LoginResponse> LoginFunc(const soap::Login& req, const std::string& id);
Answer<soap::LogoutResponse> LogoutFunc(const soap::Logout& req, const std::string& id);
Answer<soap::GetLastErrorTextResponse> GetLastErrorTextFunc(const soap::GetLastErrorText& req, const std::string& id);

Answer<soap::ExecuteResponse> ExecuteFunc(const soap::Execute& req, const std::string& id);
Answer<soap::QueryResponse> QueryFunc(const soap::Query& req, const std::string& id);
Answer<soap::FetchResponse> FetchFunc(const soap::Fetch& req, const std::string& id);
Answer<soap::EndQueryResponse> EndQueryFunc(const soap::EndQuery& req, const std::string& id);
Answer<soap::QueryRowsResponse> QueryRowsFunc(const soap::QueryRows& req, const std::string& id);

Answer<soap::BeginTransResponse> BeginTransFunc(const soap::BeginTrans& req, const std::string& id);
Answer<soap::CommitTransResponse> CommitTransFunc(const soap::CommitTrans& req, const std::string& id);
Answer<soap::RollbackTransResponse> RollbackTransFunc(const soap::RollbackTrans& req, const std::string& id);

// The peer address of the request whose handler this thread is starting.
// The endpoint holds one around the start of a handler (which runs on the
// calling thread up to its first wait); the handler records it in its
// session before that wait, for the admin side's list. Costs no allocation.
class RequestClientScope {
 public:
  explicit RequestClientScope(std::string_view address);
  ~RequestClientScope();
  RequestClientScope(const RequestClientScope&) = delete;
  RequestClientScope& operator=(const RequestClientScope&) = delete;

  // The address of the innermost scope on this thread, or "".
  static std::string_view Current();

 private:
  std::string_view previous_;
};

// The fault text of Fetch in a session that has no cursor.
inline constexpr const char* kFetchWithoutCursor =
    "Fetch needs an open cursor: this session has none (run Query first)";

}  // namespace quorvel::service
