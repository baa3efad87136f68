// Dispatch: which handler runs for a body, with which record and session
// id, and how its answer, its error or its failure reaches the wire. Served
// in process over HTTP/1.1, mostly with recording fake handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "session/session.hpp"

namespace quorvel::endpoint_test {
namespace {

using testing::HttpClient;
using testing::HttpReply;

const std::string kCookieId = "cookieId1234";
const std::string kCookie = "Cookie: session_id=" + kCookieId;

// The session id of a Set-Cookie value of the required form, or "".
std::string CookieId(const HttpReply& reply) {
  std::vector<std::string> values = reply.HeaderValues("Set-Cookie");
  if (values.size() != 1 || !std::regex_match(values[0], std::regex(kSetCookiePattern))) return "";
  return values[0].substr(sizeof("session_id=") - 1, session::kSessionIdLength);
}

TEST_F(EndpointTest, EachOperationReachesItsHandlerAndReplyMember) {
  Start();
  HttpClient client(ClientOptions());
  for (const OperationCase& op : AllOperations()) {
    SCOPED_TRACE(op.op);
    size_t before = recorder_->Calls().size();
    HttpReply reply = client.Post(Url(), op.request, {kCookie, "Content-Type: text/xml; charset=utf-8"});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
    EXPECT_EQ(reply.body, ReplyEnvelope(FakeReplyContent(op.op)));
    std::vector<Call> calls = recorder_->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().op, op.op);
    EXPECT_EQ(calls.back().args, op.args);
    if (op.op == "Login") {
      // A new session, whatever cookie came with the request.
      std::string id = CookieId(reply);
      EXPECT_NE(id, "") << (reply.Header("Set-Cookie") ? *reply.Header("Set-Cookie") : "no Set-Cookie");
      EXPECT_EQ(calls.back().id, id);
    } else {
      EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
      EXPECT_EQ(calls.back().id, kCookieId);
    }
  }
}

TEST_F(EndpointTest, FirstOperationInMemberOrderRuns) {
  Start();
  struct Case {
    std::vector<std::string> inDocument;  // operation elements in document order
    std::string runs;
  };
  const Case cases[] = {
      {{"Query", "Login"}, "Login"},
      {{"Query", "Execute"}, "Execute"},
      {{"getLastErrorText", "Logout"}, "Logout"},
      {{"Fetch", "EndQuery"}, "EndQuery"},
      {{"QueryRows", "Fetch"}, "Fetch"},
      {{"RollbackTrans", "CommitTrans", "BeginTrans"}, "BeginTrans"},
      {{"getLastErrorText", "RollbackTrans"}, "RollbackTrans"},
  };
  for (const Case& c : cases) {
    std::string content;
    std::string shown;
    for (const std::string& op : c.inDocument) {
      content += Op(op, "<sql>sql of " + op + "</sql>");
      shown += op + " ";
    }
    SCOPED_TRACE(shown);
    size_t before = recorder_->Calls().size();
    HttpReply reply = Post(RequestEnvelope(content), {kCookie});
    EXPECT_EQ(reply.body, ReplyEnvelope(FakeReplyContent(c.runs)));
    std::vector<Call> calls = recorder_->Calls();
    ASSERT_EQ(calls.size(), before + 1) << "exactly one handler runs";
    EXPECT_EQ(calls.back().op, c.runs);
    EXPECT_EQ(reply.Header("Set-Cookie") != nullptr, c.runs == "Login");
  }
}

TEST_F(EndpointTest, RowsWithoutHandlerAnswerTheUndefinedFault) {
  Start(service::DispatchTable{});
  // The error text, escaped for the wire: ">" becomes "&gt;".
  const std::string fault =
      FaultEnvelope("Server was unable to process request. --&gt; "
                    "Object reference not set to an instance of an object.");
  ASSERT_NE(std::string(service::kWSDLUndefinedError).find("-->"), std::string::npos);
  HttpClient client(ClientOptions());
  for (const OperationCase& op : AllOperations()) {
    SCOPED_TRACE(op.op);
    HttpReply reply = client.Post(Url(), op.request, {kCookie});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, fault);
    // Login's session and cookie come before the handler is looked for.
    EXPECT_EQ(CookieId(reply) != "", op.op == "Login");
  }
  for (const std::string& line : LogLines()) {
    EXPECT_TRUE(line.starts_with("session created ")) << "a fault is not logged: " << line;
  }
}

TEST_F(EndpointTest, HandlerErrorsBecomeFaults) {
  struct Case {
    std::string name;
    std::function<StatusOr<soap::ExecuteResponse>()> outcome;
    std::string wireText;  // escaped error text; empty: any text that names `mentions`
    std::string mentions;
  };
  const Case cases[] = {
      {"error with a line feed", [] { return Status::Error("first line\nsecond line"); },
       "first line&#xA;second line", ""},
      {"error needing escapes", [] { return Status::Error("a < b & \"c\" 'd'\tx\r"); },
       "a &lt; b &amp; &#34;c&#34; &#39;d&#39;&#x9;x&#xD;", ""},
      {"lost connection", [] { return Status::ConnectionLost("server closed the connection"); },
       "server closed the connection", ""},
      {"std::exception thrown",
       []() -> StatusOr<soap::ExecuteResponse> { throw std::runtime_error("cursor never opened"); }, "",
       "cursor never opened"},
      {"something else thrown", []() -> StatusOr<soap::ExecuteResponse> { throw 42; }, "", ""},
  };
  const Case* current = nullptr;
  service::DispatchTable table = FakeTable(recorder_);
  table.Execute = service::OnWorkerPool<soap::Execute, soap::ExecuteResponse>(
      [&current](const soap::Execute&, const std::string&) { return current->outcome(); });
  Start(table);

  const std::string faultHead =
      ReplyEnvelope("").substr(0, ReplyEnvelope("").find("</soap:Body>")) +
      "<SOAP-ENV:Fault xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><faultcode>soap:Server</faultcode>"
      "<faultstring>";
  const std::regex thrown(std::regex_replace(faultHead, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "(.+)</faultstring><detail>(.+)</detail></SOAP-ENV:Fault></soap:Body></soap:Envelope>");
  HttpClient client(ClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    HttpReply reply = client.Post(Url(), RequestEnvelope(Op("Execute", "<sql>x</sql>")), {kCookie});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
    if (!c.wireText.empty()) {
      EXPECT_EQ(reply.body, FaultEnvelope(c.wireText));
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply.body, m, thrown)) << reply.body;
    EXPECT_EQ(m[1], m[2]) << "faultstring and detail carry the same text";
    EXPECT_NE(m[1].str().find(c.mentions), std::string::npos) << m[1];
  }
  EXPECT_EQ(client.Connects(), 1) << "a failing handler leaves the connection alone";
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

TEST_F(EndpointTest, LoginFaultStillCarriesTheCookie) {
  service::DispatchTable table = FakeTable(recorder_);
  std::string handlerId;
  bool sessionExisted = false;
  table.Login = service::OnWorkerPool<soap::Login, soap::LoginResponse>(
      [&](const soap::Login&, const std::string& id) -> StatusOr<soap::LoginResponse> {
        handlerId = id;
        sessionExisted = session::LookupSession(id) != nullptr;
        return Status::Error("unable to open database file");
      });
  Start(table);
  HttpReply reply = Post(RequestEnvelope(Op("Login", "<uid>u</uid>")));
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, FaultEnvelope("unable to open database file"));
  std::string id = CookieId(reply);
  EXPECT_NE(id, "");
  EXPECT_EQ(handlerId, id);
  EXPECT_TRUE(sessionExisted) << "the session is in the table before the handler runs";
}

TEST_F(EndpointTest, LoginWithACookieGetsANewSession) {
  Start();
  HttpClient client(ClientOptions());
  const std::string login = RequestEnvelope(Op("Login", "<uid>u</uid><pwd>p</pwd>"));
  HttpReply first = client.Post(Url(), login);
  std::string firstId = CookieId(first);
  ASSERT_NE(firstId, "");
  HttpReply second = client.Post(Url(), login, {"Cookie: session_id=" + firstId});
  std::string secondId = CookieId(second);
  ASSERT_NE(secondId, "");
  EXPECT_NE(secondId, firstId);
  EXPECT_EQ(recorder_->Calls().back().id, secondId);
  EXPECT_NE(session::LookupSession(firstId), nullptr) << "the earlier session stays";
  EXPECT_NE(session::LookupSession(secondId), nullptr);
}

TEST_F(EndpointTest, SessionIdComesFromTheFirstWellFormedCookie) {
  Start();
  struct Case {
    std::string name;
    std::vector<std::string> cookieHeaders;
    std::optional<std::string> id;  // none: "fail to get cookies."
  };
  const Case cases[] = {
      {"no Cookie header", {}, std::nullopt},
      {"other cookies only", {"other=1; session=2"}, std::nullopt},
      {"plain", {"session_id=abc123"}, "abc123"},
      {"among others", {"a=1; session_id=abc123; b=2"}, "abc123"},
      {"empty value", {"session_id="}, ""},
      {"quoted", {"session_id=\"quoted1\""}, "quoted1"},
      {"with an equals sign", {"session_id=a=b"}, "a=b"},
      {"two in one header", {"session_id=first; session_id=second"}, "first"},
      {"two headers", {"session_id=first", "session_id=second"}, "first"},
      {"malformed first (backslash)", {"session_id=bad\\id; session_id=good"}, "good"},
      {"malformed first (lone quote)", {"session_id=\"bad", "session_id=good"}, "good"},
      {"malformed first (non-ASCII)", {"session_id=caf\xc3\xa9", "session_id=good"}, "good"},
      {"malformed only", {"session_id=bad\\id"}, std::nullopt},
      {"name in another case", {"Session_ID=abc123"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    for (const std::string& h : c.cookieHeaders) headers.push_back("Cookie: " + h);
    size_t lines = LogLines().size();
    size_t calls = recorder_->Calls().size();
    HttpReply reply = Post(RequestEnvelope(Op("Execute", "<sql>x</sql>")), headers);
    EXPECT_EQ(reply.status, 200) << reply.error;
    std::vector<std::string> newLines = LogLines();
    newLines.erase(newLines.begin(), newLines.begin() + static_cast<long>(lines));
    if (c.id) {
      EXPECT_EQ(reply.body, ReplyEnvelope(FakeReplyContent("Execute")));
      ASSERT_EQ(recorder_->Calls().size(), calls + 1);
      EXPECT_EQ(recorder_->Calls().back().id, *c.id);
      EXPECT_EQ(newLines, std::vector<std::string>{});
    } else {
      EXPECT_EQ(reply.body, EmptyEnvelope());
      EXPECT_EQ(recorder_->Calls().size(), calls);
      EXPECT_EQ(newLines, std::vector<std::string>{"fail to get cookies."});
    }
  }
}

// With the real handlers: an empty id names no session, and the operation
// says so in its result; that is an ordinary response, not a fault.
TEST_F(EndpointTest, EmptySessionIdReachesTheRealHandler) {
  Start(service::DefaultDispatchTable());
  HttpReply reply = Post(RequestEnvelope(Op("Execute", "<sql>select 1</sql>")), {"Cookie: session_id="});
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, ReplyEnvelope("<ExecuteResponse xmlns=\"http://tempuri.org/\"><ExecuteResult>"
                                      "<result>false</result><lastErrorText>session map broken</lastErrorText>"
                                      "</ExecuteResult></ExecuteResponse>"));

  // getLastErrorText answers without looking at the session at all, but
  // like every operation but Login it needs the cookie.
  reply = Post(RequestEnvelope(Op("getLastErrorText")), {"Cookie: session_id=nosuchsession"});
  EXPECT_EQ(reply.body,
            ReplyEnvelope("<getLastErrorTextResponse xmlns=\"http://tempuri.org/\"></getLastErrorTextResponse>"));
  reply = Post(RequestEnvelope(Op("getLastErrorText")));
  EXPECT_EQ(reply.body, EmptyEnvelope());
  EXPECT_EQ(LogLines(), std::vector<std::string>{"fail to get cookies."});
}

// Handlers that block (a database waiting on a lock) never keep other
// requests from being served.
TEST_F(EndpointTest, BlockedHandlersDoNotStopOtherRequests) {
  std::mutex mu;
  std::condition_variable changed;
  int blocked = 0;
  bool release = false;
  service::DispatchTable table = FakeTable(recorder_);
  table.Execute = service::OnWorkerPool<soap::Execute, soap::ExecuteResponse>(
      [&](const soap::Execute&, const std::string&) -> StatusOr<soap::ExecuteResponse> {
        std::unique_lock<std::mutex> lock(mu);
        ++blocked;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        return soap::ExecuteResponse{soap::Result{true, ""}};
      });
  Start(table);

  constexpr int kBlocked = 8;  // more than there are cores or I/O threads
  std::vector<std::thread> clients;
  std::vector<HttpReply> replies(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    clients.emplace_back([&, i] {
      HttpClient client(ClientOptions());
      replies[i] = client.Post(Url(), RequestEnvelope(Op("Execute", "<sql>lock</sql>")), {kCookie});
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return blocked == kBlocked; }))
        << blocked << " handlers started";
  }
  // Another request is served meanwhile.
  HttpReply other = Post(RequestEnvelope(Op("Query", "<sql>select 1</sql>")), {kCookie});
  EXPECT_EQ(other.body, ReplyEnvelope(FakeReplyContent("Query")));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  changed.notify_all();
  for (std::thread& t : clients) t.join();
  for (const HttpReply& reply : replies) {
    EXPECT_EQ(reply.body, ReplyEnvelope("<ExecuteResponse xmlns=\"http://tempuri.org/\"><ExecuteResult>"
                                        "<result>true</result></ExecuteResult></ExecuteResponse>"));
  }
}

}  // namespace
}  // namespace quorvel::endpoint_test
