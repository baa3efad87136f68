// What the endpoint tests share: the envelopes on the wire, spelled out
// byte for byte; an in-process server running Endpoint over a dispatch table
// of recording fake handlers (or the real ones); and a parser for raw
// HTTP/1.1 replies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/globals.hpp"
#include "http/server.hpp"
#include "service/endpoint.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "support/tls_cert.hpp"

namespace quorvel::endpoint_test {

// ---- Wire texts -----------------------------------------------------------

inline constexpr std::string_view kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kServiceNs = "http://tempuri.org/";
inline constexpr std::string_view kXmlMediaType = "text/xml; charset=utf-8";

// <soap:Envelope ...><soap:Body>`content`</soap:Body></soap:Envelope>, as
// the service writes it.
std::string ReplyEnvelope(std::string_view content);
// The reply with nothing in its body.
std::string EmptyEnvelope();
// The fault reply; `escapedText` is the error text as it appears on the wire.
std::string FaultEnvelope(std::string_view escapedText);

// A request envelope around `content`.
std::string RequestEnvelope(std::string_view content);
// <element xmlns=ServiceNamespace>children</element>
std::string Op(std::string_view element, std::string_view children = "");

// The Set-Cookie value of a Login reply must match this.
inline constexpr const char* kSetCookiePattern = "session_id=[A-Za-z0-9]{12}; Path=/; Max-Age=864000; HttpOnly";

// ---- Recording fake handlers ---------------------------------------------

struct Call {
  std::string op;    // the wire element of the operation ("Login", "getLastErrorText")
  std::string id;    // the session id the handler was given
  std::string args;  // the record's fields: "udid|uid|pwd", the sql, "sql|maxRows", or ""
};

class Recorder {
 public:
  void Add(Call call);
  std::vector<Call> Calls();
  std::vector<std::string> Ops();

 private:
  std::mutex mu_;
  std::vector<Call> calls_;  // GUARDED_BY(mu_)
};

// A table whose every row records its call and answers a record that tells
// the handlers apart; FakeReplyContent gives that record's wire form.
service::DispatchTable FakeTable(std::shared_ptr<Recorder> recorder);
std::string FakeReplyContent(std::string_view op);

// The request body of each operation with the fields FakeArgs expects.
struct OperationCase {
  std::string op;       // wire element
  std::string request;  // a whole request envelope
  std::string args;     // what the handler must see as Call::args
};
std::vector<OperationCase> AllOperations();

// ---- The in-process server -------------------------------------------------

// Sets Globals for the test and restores them afterwards; captures the log;
// serves Endpoint on 127.0.0.1 on a port of the system's choosing.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server over `table` (the fakes of recorder_ by default).
  void Start(service::DispatchTable table);
  void Start() { Start(FakeTable(recorder_)); }
  void StartTls(service::DispatchTable table, http::ServerOptions options = {});
  void StartWith(service::DispatchTable table, http::ServerOptions options);

  std::string Url(std::string_view path = "/") const;
  uint16_t Port() const { return server_->Port(); }
  testing::HttpClientOptions ClientOptions(
      testing::HttpClientOptions::Version version = testing::HttpClientOptions::Version::kHttp11) const;

  // One POST on a fresh connection.
  testing::HttpReply Post(const std::string& body, std::vector<std::string> headers = {});

  // The log lines so far.
  std::vector<std::string> LogLines() const { return log_->Lines(); }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  testing::ScratchDir dir_;

 private:
  config::Settings saved_;
  std::unique_ptr<testing::LogCapture> log_;
  bool tls_ = false;
  testing::TestCertificate cert_;
  std::unique_ptr<http::Server> server_;
};

// ---- Raw HTTP/1.1 -------------------------------------------------------------

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t size = 0;  // bytes of the first reply in the input; 0 while incomplete

  const std::string* Header(std::string_view name) const;
};

// Parses the first reply in `bytes` (a reply that carries Content-Length).
RawReply ParseRawReply(std::string_view bytes);

// Sends `request` as it stands and returns the first complete reply.
RawReply RawSend(uint16_t port, std::string_view request);

}  // namespace quorvel::endpoint_test
