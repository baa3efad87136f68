// Talking SOAP to a running quorvel binary: start the server on a generated
// configuration and a free loopback port, send the eleven operations as a
// client would (keeping the session_id cookie of its Login), and build the
// exact reply envelopes that the service is expected to write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace quorvel::testing {

// ---- The server process ----

struct ServiceConfig {
  std::string db;      // [server] db
  std::string constr;  // [server] constr (written back-quoted)
  bool lowerCaseColumn = false;
  int64_t maxRows = 0;
  std::string authTableName;  // empty: no password check
  std::string extraServerLines;  // further "key = value\n" lines of [server]
  // A program that runs the server, with its arguments before the server's
  // path (e.g. {"/usr/bin/prlimit", "--nofile=256:4096"}); it must exec the
  // server in its own process.
  std::vector<std::string> launcher;
  std::map<std::string, std::string> env;  // added to the server's environment
};

// The quorvel binary serving plain HTTP on 127.0.0.1 and a port that was free
// when it started. Killed (by PID) when destroyed.
class ServiceProcess {
 public:
  // Starts the server and waits until it accepts connections; fails the
  // current test and returns null when it does not come up.
  static std::unique_ptr<ServiceProcess> Start(const ServiceConfig& config);

  uint16_t port() const { return port_; }
  std::string Url() const;  // http://127.0.0.1:<port>/
  // Everything the server has logged so far (standard error).
  std::string Log();
  // True once a log line holding `text` was written; waits up to `timeout`.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Kills the server now (requests in flight fail).
  void Kill();
  // The server's process: its PID, signals, its end.
  BackgroundProcess& process() { return *process_; }

 private:
  ServiceProcess() = default;
  ScratchDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  uint16_t port_ = 0;
};

// ---- Requests ----

// One child element of an operation: <name>value</name>, value escaped.
using Field = std::pair<std::string, std::string>;

// The request envelope of `operation` (its element in the service
// namespace) with `fields` as children, in the layout of the Login sample.
std::string RequestEnvelope(std::string_view operation, const std::vector<Field>& fields = {});

// A client of one server: each call is one POST; the session_id cookie of
// the last Login reply (or the one set by SetSessionId) is sent with every
// other operation. Not thread-safe; use one per thread.
class SoapClient {
 public:
  explicit SoapClient(std::string url, HttpClientOptions options = {});

  // The whole HTTP reply of a Login; remembers the session_id cookie it
  // sets (also when the reply is a fault).
  HttpReply Login(const std::string& uid = "", const std::string& pwd = "", const std::string& udid = "");
  // The reply bodies of the other operations.
  std::string Logout();
  std::string Execute(const std::string& sql);
  std::string Query(const std::string& sql);
  std::string Fetch();
  std::string EndQuery();
  std::string QueryRows(const std::string& sql, int32_t maxRows = 0);
  std::string BeginTrans();
  std::string CommitTrans();
  std::string RollbackTrans();
  std::string GetLastErrorText();

  // Posts `operation` with `fields` and the cookie; the whole reply.
  HttpReply Send(std::string_view operation, const std::vector<Field>& fields = {});

  const std::string& sessionId() const { return sessionId_; }
  void SetSessionId(std::string id) { sessionId_ = std::move(id); }

 private:
  std::string Body(std::string_view operation, const std::vector<Field>& fields = {});

  std::string url_;
  std::string sessionId_;
  HttpClient http_;
};

// The value of the session_id cookie that a reply sets, or "".
std::string SessionIdCookie(const HttpReply& reply);

// ---- Expected replies, byte for byte ----

// One row: (column name, value) pairs in column order.
using Row = std::vector<std::pair<std::string, std::string>>;

// Text escaped as the service escapes element text.
std::string XmlEscape(std::string_view text);

// A response envelope around `body` (the content of soap:Body).
std::string ReplyEnvelope(std::string_view body);
// The empty envelope.
std::string EmptyReply();
// A SOAP fault carrying `text`.
std::string FaultReply(std::string_view text);

// The reply of an operation whose result is a plain Result: Login, Logout,
// Execute, EndQuery, BeginTrans, CommitTrans, RollbackTrans.
std::string ResultReply(std::string_view operation, bool result, std::string_view error = "");
// The reply of Query or Fetch; `row` absent: no row element.
std::string QueryReply(std::string_view operation, bool result, std::string_view error,
                       const std::optional<Row>& row);
// The reply of QueryRows; `rows` absent: no rows element.
std::string QueryRowsReply(bool result, std::string_view error, const std::optional<std::vector<Row>>& rows);
// The reply of getLastErrorText (always empty).
std::string LastErrorTextReply();

// ---- Reading replies loosely ----

// What a reply says, for checks that do not compare whole envelopes.
struct Answer {
  bool envelope = false;  // the body is a response envelope at all
  bool fault = false;
  std::string faultString;
  bool result = false;
  std::string error;                     // lastErrorText
  std::optional<Row> row;                // row element, if any
  std::optional<std::vector<Row>> rows;  // rows element, if any
};
Answer ParseAnswer(const std::string& body);

}  // namespace quorvel::testing
