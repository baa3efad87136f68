// The endpoint over each transport: the same requests get the same answers
// over HTTP/1.1, TLS with HTTP/1.1 and TLS with HTTP/2, on one kept-alive
// connection each; and request bodies over the configured limit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "service/handlers.hpp"

namespace quorvel::endpoint_test {
namespace {

using config::Globals;
using testing::HttpClient;
using testing::HttpClientOptions;
using testing::HttpReply;
using testing::HttpRequest;

const std::string kAuth = "Authorization: Basic dTpw";  // u:p

service::DispatchTable TableWithFailingFetch(std::shared_ptr<Recorder> recorder) {
  service::DispatchTable table = FakeTable(std::move(recorder));
  table.Fetch = service::OnWorkerPool<soap::Fetch, soap::FetchResponse>(
      [](const soap::Fetch&, const std::string&) -> StatusOr<soap::FetchResponse> {
        return Status::Error("no cursor\nopen");
      });
  return table;
}

// The log lines from `from` on, with session ids replaced by "ID".
std::vector<std::string> NewLines(const std::vector<std::string>& all, size_t from) {
  std::vector<std::string> lines;
  for (size_t i = from; i < all.size(); ++i) {
    lines.push_back(std::regex_replace(all[i], std::regex("session created [A-Za-z0-9]{12}"), "session created ID"));
  }
  return lines;
}

class Transports : public EndpointTest {
 protected:
  // Runs one sequence of requests on one connection; every answer must be
  // the expected one. Returns the log lines that the sequence wrote.
  std::vector<std::string> RunSequence(HttpClientOptions::Version version, long expectedVersion) {
    size_t logged = LogLines().size();
    HttpClient client(ClientOptions(version));
    auto post = [&](const std::string& body, std::vector<std::string> headers) {
      HttpReply reply = client.Post(Url("/svc"), body, std::move(headers));
      EXPECT_EQ(reply.httpVersion, expectedVersion) << reply.error;
      return reply;
    };
    auto expectEnvelope = [](const HttpReply& reply, const std::string& envelope) {
      EXPECT_EQ(reply.status, 200) << reply.error;
      EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
      EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
      EXPECT_EQ(reply.body, envelope);
    };
    const std::string xml = "Content-Type: text/xml; charset=utf-8";

    HttpReply get = client.Get(Url("/svc"));
    EXPECT_EQ(get.status, 404) << get.error;
    EXPECT_EQ(get.body, "");

    HttpReply refused = post(RequestEnvelope(Op("Login")), {xml});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "Unauthorized\n");
    EXPECT_EQ(refused.HeaderValues("WWW-Authenticate"), std::vector<std::string>{"Basic realm=\"SECRET AREA\""});

    HttpReply login = post(RequestEnvelope(Op("Login", "<uid>a</uid>")), {xml, kAuth});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, ReplyEnvelope(FakeReplyContent("Login")));
    std::vector<std::string> cookies = login.HeaderValues("Set-Cookie");
    EXPECT_EQ(cookies.size(), 1u);
    if (cookies.empty()) return {};
    EXPECT_TRUE(std::regex_match(cookies[0], std::regex(kSetCookiePattern))) << cookies[0];
    const std::string id = cookies[0].substr(11, 12);
    const std::string cookie = "Cookie: session_id=" + id;

    expectEnvelope(post(RequestEnvelope(Op("Execute", "<sql>x</sql>")), {xml, kAuth, cookie}),
                   ReplyEnvelope(FakeReplyContent("Execute")));
    EXPECT_EQ(recorder_->Calls().back().id, id);
    expectEnvelope(post("", {xml, kAuth, cookie}), EmptyEnvelope());
    expectEnvelope(post(RequestEnvelope(Op("Execute")), {"Content-Type: application/soap+xml", kAuth, cookie}),
                   EmptyEnvelope());
    expectEnvelope(post(RequestEnvelope(""), {xml, kAuth, cookie}), EmptyEnvelope());
    expectEnvelope(post(RequestEnvelope(Op("Execute")), {xml, kAuth}), EmptyEnvelope());
    expectEnvelope(post(RequestEnvelope(Op("Fetch")), {xml, kAuth, cookie}), FaultEnvelope("no cursor&#xA;open"));

    HttpRequest head;
    head.method = "HEAD";
    head.url = Url("/svc");
    head.headers = {kAuth};
    HttpReply headReply = client.Send(head);
    EXPECT_EQ(headReply.status, 200) << headReply.error;
    EXPECT_EQ(headReply.HeaderValues("Content-Length"),
              std::vector<std::string>{std::to_string(EmptyEnvelope().size())});
    EXPECT_EQ(headReply.body, "");

    EXPECT_EQ(client.Connects(), 1) << "every request on one kept-alive connection";
    return NewLines(LogLines(), logged);
  }
};

TEST_F(Transports, SameAnswersOverHttp11TlsAndHttp2) {
  Globals.BasicAuthID = "u";
  Globals.BasicAuthPw = "p";
  Start(TableWithFailingFetch(recorder_));
  std::vector<std::string> plain = RunSequence(HttpClientOptions::Version::kHttp11, 11);
  const std::vector<std::string> expected = {
      "session created ID",  "EOF", "Could not find an appropriate Transport Binding to invoke.",
      "wsdl undefined",      "fail to get cookies.", "EOF",
  };
  EXPECT_EQ(plain, expected);

  StartTls(TableWithFailingFetch(recorder_));
  EXPECT_EQ(RunSequence(HttpClientOptions::Version::kHttp11, 11), expected) << "TLS, HTTP/1.1";
  EXPECT_EQ(RunSequence(HttpClientOptions::Version::kHttp2Tls, 20), expected) << "TLS, HTTP/2";
}

// HTTP/1.0 clients get the same envelopes; without keep-alive each request
// has a connection of its own.
TEST_F(EndpointTest, Http10GetsTheSameAnswers) {
  Start();
  HttpClient client(ClientOptions(HttpClientOptions::Version::kHttp10));
  HttpReply login = client.Post(Url(), RequestEnvelope(Op("Login", "<uid>a</uid>")));
  EXPECT_EQ(login.httpVersion, 10) << login.error;
  EXPECT_EQ(login.body, ReplyEnvelope(FakeReplyContent("Login")));
  std::vector<std::string> cookies = login.HeaderValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(std::regex_match(cookies[0], std::regex(kSetCookiePattern))) << cookies[0];
  HttpReply execute = client.Post(Url(), RequestEnvelope(Op("Execute", "<sql>x</sql>")),
                                  {"Cookie: session_id=" + cookies[0].substr(11, 12)});
  EXPECT_EQ(execute.body, ReplyEnvelope(FakeReplyContent("Execute")));
  EXPECT_EQ(client.Post(Url(), "").body, EmptyEnvelope());
  EXPECT_EQ(client.Get(Url()).status, 404);
}

// The verbose header line shows the same request the same way whichever
// protocol carried it: HTTP/2's lower-case names in canonical case, and
// neither Host nor :authority.
TEST_F(Transports, VerboseHeaderLineIsTheSameOverHttp2) {
  Globals.Verbose = true;
  StartTls(FakeTable(recorder_));
  const std::string body = RequestEnvelope(Op("getLastErrorText"));
  std::vector<std::vector<std::string>> logs;
  for (auto version : {HttpClientOptions::Version::kHttp11, HttpClientOptions::Version::kHttp2Tls}) {
    size_t logged = LogLines().size();
    HttpClient client(ClientOptions(version));
    HttpReply reply = client.Post(Url(), body,
                                  {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"x\"", "X-Two: 1",
                                   "x-two: 2", "Cookie: session_id=abcdef123456"});
    EXPECT_EQ(reply.body, ReplyEnvelope(FakeReplyContent("getLastErrorText")));
    logs.push_back(NewLines(LogLines(), logged));
  }
  ASSERT_EQ(logs[0].size(), 2u);
  EXPECT_EQ(logs[0][0], "req header = map[Accept:[*/*] Content-Length:[" + std::to_string(body.size()) +
                            "] Content-Type:[text/xml; charset=utf-8] Cookie:[session_id=abcdef123456]"
                            " Soapaction:[\"x\"] X-Two:[1 2]]");
  ASSERT_EQ(logs[1].size(), 2u);
  EXPECT_EQ(logs[1][0], logs[0][0]);
}

constexpr size_t kLimit = 1024;

// Server options, and the setting, for a body limit of kLimit bytes.
http::ServerOptions WithBodyLimit() {
  Globals.MaxRequestBytes = kLimit;
  http::ServerOptions options;
  options.maxRequestBytes = kLimit;
  return options;
}

// Pipelined requests are answered in order, also when an earlier one waits
// on a slow handler and a later one is answered without any handler (GET)
// or by one that never leaves the I/O thread (the real getLastErrorText).
TEST_F(EndpointTest, PipelinedRequestsAreAnsweredInOrder) {
  service::DispatchTable table = FakeTable(recorder_);
  service::OperationHandler<soap::Login, soap::LoginResponse> login = table.Login;
  table.Login = service::OnWorkerPool<soap::Login, soap::LoginResponse>(
      [login](const soap::Login& req, const std::string& id) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return runtime::RunSync(login(req, id));
      });
  table.GetLastErrorText = service::GetLastErrorTextFunc;
  Start(table);
  auto post = [](const std::string& body, const std::string& extra) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string requests = post(RequestEnvelope(Op("Login")), "") + "GET / HTTP/1.1\r\nHost: x\r\n\r\n" +
                               post(RequestEnvelope(Op("getLastErrorText")), "Cookie: session_id=abc\r\n");
  auto replies = [](std::string_view bytes) {
    std::vector<RawReply> out;
    for (RawReply r = ParseRawReply(bytes); r.size > 0; r = ParseRawReply(bytes)) {
      bytes.remove_prefix(r.size);
      out.push_back(std::move(r));
    }
    return out;
  };
  std::string received =
      testing::RawExchange(Port(), requests, [&](const std::string& r) { return replies(r).size() == 3; });
  std::vector<RawReply> got = replies(received);
  ASSERT_EQ(got.size(), 3u) << received;
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[0].body, ReplyEnvelope(FakeReplyContent("Login")));
  EXPECT_EQ(got[1].status, 404);
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[2].status, 200);
  EXPECT_EQ(got[2].body,
            ReplyEnvelope("<getLastErrorTextResponse xmlns=\"http://tempuri.org/\"></getLastErrorTextResponse>"));
}

// The streams of one HTTP/2 connection are served side by side: a handler
// that waits for another request of the same connection gets to see it.
TEST_F(EndpointTest, Http2StreamsOfOneConnectionRunSideBySide) {
  std::mutex mu;
  std::condition_variable changed;
  bool querySeen = false;
  service::DispatchTable table = FakeTable(recorder_);
  table.Execute = service::OnWorkerPool<soap::Execute, soap::ExecuteResponse>(
      [&](const soap::Execute&, const std::string&) -> StatusOr<soap::ExecuteResponse> {
        std::unique_lock<std::mutex> lock(mu);
        bool seen = changed.wait_for(lock, std::chrono::seconds(20), [&] { return querySeen; });
        return soap::ExecuteResponse{soap::Result{seen, seen ? "" : "the query never came"}};
      });
  service::OperationHandler<soap::Query, soap::QueryResponse> query = table.Query;
  table.Query = service::OnWorkerPool<soap::Query, soap::QueryResponse>(
      [&, query](const soap::Query& req, const std::string& id) {
        {
          std::lock_guard<std::mutex> lock(mu);
          querySeen = true;
        }
        changed.notify_all();
        return runtime::RunSync(query(req, id));
      });
  StartTls(table);
  auto request = [&](const std::string& body) {
    HttpRequest r;
    r.url = Url();
    r.body = body;
    r.headers = {"Cookie: session_id=abcdef123456"};
    return r;
  };
  testing::ConcurrentReplies result =
      testing::SendConcurrently({request(RequestEnvelope(Op("Execute", "<sql>wait</sql>"))),
                                 request(RequestEnvelope(Op("Query", "<sql>select 1</sql>")))},
                                ClientOptions(HttpClientOptions::Version::kHttp2Tls));
  ASSERT_EQ(result.replies.size(), 2u);
  EXPECT_EQ(result.replies[0].httpVersion, 20) << result.replies[0].error;
  EXPECT_EQ(result.replies[0].body, ReplyEnvelope("<ExecuteResponse xmlns=\"http://tempuri.org/\"><ExecuteResult>"
                                                  "<result>true</result></ExecuteResult></ExecuteResponse>"));
  EXPECT_EQ(result.replies[1].body, ReplyEnvelope(FakeReplyContent("Query")));
  EXPECT_EQ(result.connects, 1);
}

TEST_F(EndpointTest, BodyOverTheLimitIsRefusedUnreadAndClosesTheConnection) {
  StartWith(FakeTable(recorder_), WithBodyLimit());

  const std::string login = RequestEnvelope(Op("Login", "<uid>u</uid>"));
  // Bytes after the envelope's end are allowed and never read.
  const std::string atLimit = login + std::string(kLimit - login.size(), ' ');
  const std::string over = atLimit + " ";
  const std::string served = RequestEnvelope(Op("getLastErrorText"));
  const std::string cookie = "Cookie: session_id=abcdef123456";

  HttpClient client(ClientOptions());
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    HttpRequest request;
    request.url = Url();
    request.chunked = chunked;
    request.body = atLimit;
    HttpReply reply = client.Send(request);
    EXPECT_EQ(reply.body, ReplyEnvelope(FakeReplyContent("Login"))) << "a body of exactly the limit is served";

    const long connects = client.Connects();
    size_t logged = LogLines().size();
    size_t calls = recorder_->Calls().size();
    request.body = over;
    reply = client.Send(request);
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
    EXPECT_EQ(reply.body, EmptyEnvelope());
    EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
    EXPECT_EQ(recorder_->Calls().size(), calls);
    EXPECT_EQ(LogLines().size(), logged + 1) << "one log line";
    EXPECT_EQ(client.Connects(), connects) << "sent on the kept-alive connection";

    reply = client.Post(Url(), served, {cookie});
    EXPECT_EQ(reply.body, ReplyEnvelope(FakeReplyContent("getLastErrorText")));
    EXPECT_EQ(client.Connects(), connects + 1) << "the refused request closed its connection";
  }

  // A body declared far larger than what is sent is answered at once,
  // without waiting for the rest.
  RawReply raw = RawSend(Port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + over);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, EmptyEnvelope());
}

TEST_F(EndpointTest, BodyOverTheLimitOverHttp2) {
  StartTls(FakeTable(recorder_), WithBodyLimit());
  HttpClient client(ClientOptions(HttpClientOptions::Version::kHttp2Tls));
  const std::string login = RequestEnvelope(Op("Login", "<uid>u</uid>"));
  HttpReply reply = client.Post(Url(), login + std::string(64 * 1024, ' '));
  EXPECT_EQ(reply.httpVersion, 20) << reply.error;
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, EmptyEnvelope());
  EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
  EXPECT_TRUE(recorder_->Calls().empty());
  // The connection goes on.
  reply = client.Post(Url(), RequestEnvelope(Op("getLastErrorText")), {"Cookie: session_id=abcdef123456"});
  EXPECT_EQ(reply.body, ReplyEnvelope(FakeReplyContent("getLastErrorText")));
  EXPECT_EQ(client.Connects(), 1);
}

}  // namespace
}  // namespace quorvel::endpoint_test
