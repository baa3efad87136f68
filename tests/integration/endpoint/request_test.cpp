// The checks a request meets before any operation runs: the method, Basic
// credentials, unclean paths, the SOAP 1.2 media type, decoding, and the
// verbose request log. Served in process over HTTP/1.1 with recording fake
// handlers, so that each test also sees that no handler ran when none may.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "session/session.hpp"

namespace quorvel::endpoint_test {
namespace {

using config::Globals;
using testing::HttpClient;
using testing::HttpReply;
using testing::HttpRequest;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A request that the fake getLastErrorText row answers, and its answer.
const std::string kCookie = "Cookie: session_id=abcdef123456";
std::string Served() { return RequestEnvelope(Op("getLastErrorText")); }
std::string ServedReply() { return ReplyEnvelope(FakeReplyContent("getLastErrorText")); }

std::string LoginRequest() { return RequestEnvelope(Op("Login", "<uid>u</uid><pwd>p</pwd>")); }

// The exact reply to failed credentials.
void ExpectUnauthorized(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 401) << reply.error;
  ASSERT_NE(reply.Header("WWW-Authenticate"), nullptr);
  EXPECT_EQ(*reply.Header("WWW-Authenticate"), "Basic realm=\"SECRET AREA\"");
  EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  ASSERT_NE(reply.Header("X-Content-Type-Options"), nullptr);
  EXPECT_EQ(*reply.Header("X-Content-Type-Options"), "nosniff");
  ASSERT_NE(reply.Header("Content-Length"), nullptr);
  EXPECT_EQ(*reply.Header("Content-Length"), "13");
  EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
  EXPECT_EQ(reply.body, "Unauthorized\n");
}

TEST_F(EndpointTest, GetIsRefusedWith404AndNothingElse) {
  // Even a verbose server that demands credentials neither logs nor asks.
  Globals.Verbose = true;
  Globals.BasicAuthID = "user";
  Globals.BasicAuthPw = "secret";
  Start();
  HttpClient client(ClientOptions());
  HttpReply reply = client.Get(Url("/service?wsdl"));
  EXPECT_EQ(reply.status, 404) << reply.error;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.Header("Content-Type"), nullptr);
  EXPECT_EQ(reply.Header("WWW-Authenticate"), nullptr);

  // A GET that carries a Login envelope creates no session either.
  const std::string login = LoginRequest();
  size_t sessions = session::sessionMap().Size();
  RawReply raw = RawSend(Port(), "GET / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                                     std::to_string(login.size()) + "\r\n\r\n" + login);
  EXPECT_EQ(raw.status, 404);
  EXPECT_EQ(raw.body, "");
  ASSERT_NE(raw.Header("Content-Length"), nullptr);
  EXPECT_EQ(*raw.Header("Content-Length"), "0");
  EXPECT_EQ(raw.Header("Set-Cookie"), nullptr);
  EXPECT_EQ(session::sessionMap().Size(), sessions);

  EXPECT_EQ(LogLines(), std::vector<std::string>{});
  EXPECT_TRUE(recorder_->Calls().empty());
}

TEST_F(EndpointTest, EveryOtherMethodIsServedLikePost) {
  Start();
  HttpClient client(ClientOptions());
  for (const char* method : {"POST", "PUT", "get", "Get", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    HttpRequest request;
    request.method = method;
    request.url = Url();
    request.body = Served();
    request.headers = {kCookie, "Content-Type: text/xml; charset=utf-8"};
    HttpReply reply = client.Send(request);
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
    EXPECT_EQ(reply.body, ServedReply());
  }
  EXPECT_EQ(recorder_->Ops().size(), 6u);

  // HEAD carries no body, so decoding meets its end at once; the reply has
  // the envelope's length but no body.
  HttpRequest head;
  head.method = "HEAD";
  head.url = Url();
  HttpReply reply = client.Send(head);
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
  ASSERT_NE(reply.Header("Content-Length"), nullptr);
  EXPECT_EQ(*reply.Header("Content-Length"), std::to_string(EmptyEnvelope().size()));
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"EOF"});
}

TEST_F(EndpointTest, MethodsOtherThanGetMeetTheCredentialCheck) {
  Globals.BasicAuthID = "user";
  Globals.BasicAuthPw = "secret";
  Start();
  HttpClient client(ClientOptions());
  for (const char* method : {"POST", "PUT", "get", "HEAD"}) {
    SCOPED_TRACE(method);
    HttpRequest request;
    request.method = method;
    request.url = Url();
    request.body = Served();
    request.headers = {kCookie};
    HttpReply reply = client.Send(request);
    EXPECT_EQ(reply.status, 401) << reply.error;
    ASSERT_NE(reply.Header("WWW-Authenticate"), nullptr);
    EXPECT_EQ(*reply.Header("WWW-Authenticate"), "Basic realm=\"SECRET AREA\"");
  }
  EXPECT_TRUE(recorder_->Calls().empty());
  EXPECT_EQ(client.Connects(), 1) << "a 401 keeps the connection";
}

TEST_F(EndpointTest, BasicCredentials) {
  Globals.BasicAuthID = "soap-user";
  Globals.BasicAuthPw = "pa:ss word";
  Start();
  const std::string good = Base64("soap-user:pa:ss word");
  ASSERT_TRUE(good.ends_with("=")) << "the padding case needs a padded text";
  struct Case {
    std::string name;
    std::vector<std::string> authorization;  // Authorization header values, in order
    bool passes;
  };
  const Case cases[] = {
      {"no Authorization header", {}, false},
      {"correct", {"Basic " + good}, true},
      {"scheme in lower case", {"basic " + good}, true},
      {"scheme in upper case", {"BASIC " + good}, true},
      {"another scheme", {"Bearer " + good}, false},
      {"scheme alone", {"Basic"}, false},
      {"two blanks after the scheme", {"Basic  " + good}, false},
      {"not base64", {"Basic !!!!" + good}, false},
      {"correct but its padding dropped", {"Basic " + good.substr(0, good.find('='))}, false},
      {"decoded text without colon", {"Basic " + Base64("soap-user")}, false},
      {"wrong user", {"Basic " + Base64("soap-usr:pa:ss word")}, false},
      {"user in another case", {"Basic " + Base64("Soap-User:pa:ss word")}, false},
      {"wrong password", {"Basic " + Base64("soap-user:pa:ss wordX")}, false},
      {"password cut at its own colon", {"Basic " + Base64("soap-user:pa")}, false},
      {"empty password", {"Basic " + Base64("soap-user:")}, false},
      {"the first of two headers counts (good first)", {"Basic " + good, "Basic " + Base64("x:y")}, true},
      {"the first of two headers counts (bad first)", {"Basic " + Base64("x:y"), "Basic " + good}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {kCookie};
    for (const std::string& value : c.authorization) headers.push_back("Authorization: " + value);
    size_t before = recorder_->Calls().size();
    HttpReply reply = Post(Served(), headers);
    if (c.passes) {
      EXPECT_EQ(reply.status, 200) << reply.error;
      EXPECT_EQ(reply.body, ServedReply());
      EXPECT_EQ(reply.Header("WWW-Authenticate"), nullptr);
      EXPECT_EQ(recorder_->Calls().size(), before + 1);
    } else {
      ExpectUnauthorized(reply);
      EXPECT_EQ(recorder_->Calls().size(), before);
    }
  }
  EXPECT_EQ(LogLines(), std::vector<std::string>{}) << "refusals are not logged";
}

TEST_F(EndpointTest, RefusedLoginCreatesNoSession) {
  Globals.BasicAuthID = "soap-user";
  Globals.BasicAuthPw = "secret";
  Start();
  size_t sessions = session::sessionMap().Size();
  ExpectUnauthorized(Post(LoginRequest(), {"Authorization: Basic " + Base64("soap-user:wrong")}));
  EXPECT_EQ(session::sessionMap().Size(), sessions);
  EXPECT_TRUE(recorder_->Calls().empty());
}

TEST_F(EndpointTest, EmptyBasicPasswordMustBeSentEmpty) {
  Globals.BasicAuthID = "soap-user";
  Globals.BasicAuthPw = "";
  Start();
  struct Case {
    std::string credentials;
    bool passes;
  };
  for (const Case& c : {Case{"soap-user:", true}, Case{"soap-user: ", false}, Case{"soap-user:x", false},
                        Case{"soap-user", false}}) {
    SCOPED_TRACE(c.credentials);
    HttpReply reply = Post(Served(), {kCookie, "Authorization: Basic " + Base64(c.credentials)});
    EXPECT_EQ(reply.status, c.passes ? 200 : 401) << reply.error;
  }
}

TEST_F(EndpointTest, WithoutBasicUserAnyAuthorizationIsIgnored) {
  Start();
  for (const char* value : {"Basic !!!", "Bearer token", "Basic dXNlcjpwYXNz"}) {
    SCOPED_TRACE(value);
    HttpReply reply = Post(Served(), {kCookie, std::string("Authorization: ") + value});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, ServedReply());
  }
}

TEST_F(EndpointTest, UncleanPathsAreRedirectedBeforeTheEndpoint) {
  Globals.Verbose = true;  // the endpoint would log anything it saw
  Start();
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"//", "/"},
      {"//service", "/service"},
      {"/a//b/", "/a/b/"},
      {"/a/./b?x=1", "/a/b?x=1"},
      {"/a/b/../c?q=a/../b", "/a/c?q=a/../b"},
      {"/..", "/"},
      {"/a/.", "/a"},
  };
  const std::string login = LoginRequest();
  size_t sessions = session::sessionMap().Size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawReply reply = RawSend(Port(), "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(login.size()) + "\r\n\r\n" + login);
    EXPECT_EQ(reply.status, 301);
    ASSERT_NE(reply.Header("Location"), nullptr);
    EXPECT_EQ(*reply.Header("Location"), c.location);
    EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
  }
  EXPECT_EQ(session::sessionMap().Size(), sessions);
  EXPECT_TRUE(recorder_->Calls().empty());
  EXPECT_EQ(LogLines(), std::vector<std::string>{});

  // Every clean path, whatever it is, reaches the endpoint.
  for (const char* path : {"/", "/service.asmx", "/a/b/c/?x=..//y", "/%2E%2E/x"}) {
    SCOPED_TRACE(path);
    testing::HttpClient client(ClientOptions());
    HttpReply reply = client.Post(Url(path), Served(), {kCookie});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, ServedReply());
  }
}

TEST_F(EndpointTest, Soap12IsRefusedUnread) {
  Start();
  struct Case {
    std::vector<std::string> contentTypes;  // Content-Type headers, in order
    bool refused;
  };
  const Case cases[] = {
      {{"application/soap+xml"}, true},
      {{"application/soap+xml; charset=utf-8; action=\"http://tempuri.org/Login\""}, true},
      {{"multipart/related; type=\"application/soap+xml\""}, true},
      {{"Application/Soap+Xml; charset=utf-8"}, false},  // letter case counts
      {{"text/xml; charset=utf-8"}, false},
      {{"Content-Type:"}, false},  // no Content-Type at all
      {{"text/xml", "application/soap+xml"}, false},  // only the first value counts
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    std::string shown;
    for (const std::string& type : c.contentTypes) {
      headers.push_back(type == "Content-Type:" ? type : "Content-Type: " + type);
      shown += "[" + type + "]";
    }
    SCOPED_TRACE(shown);
    size_t lines = LogLines().size();
    size_t calls = recorder_->Calls().size();
    HttpReply reply = Post(LoginRequest(), headers);
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
    if (c.refused) {
      EXPECT_EQ(reply.body, EmptyEnvelope());
      EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
      EXPECT_EQ(recorder_->Calls().size(), calls);
      std::vector<std::string> all = LogLines();
      EXPECT_EQ(std::vector<std::string>(all.begin() + lines, all.end()),
                std::vector<std::string>{"Could not find an appropriate Transport Binding to invoke."});
    } else {
      EXPECT_EQ(reply.body, ReplyEnvelope(FakeReplyContent("Login")));
      EXPECT_NE(reply.Header("Set-Cookie"), nullptr);
      EXPECT_EQ(recorder_->Calls().size(), calls + 1);
    }
  }

  // The body is never decoded: garbage under the SOAP 1.2 type logs no
  // syntax error.
  size_t lines = LogLines().size();
  HttpReply reply = Post("<<< not xml", {"Content-Type: application/soap+xml"});
  EXPECT_EQ(reply.body, EmptyEnvelope());
  std::vector<std::string> all = LogLines();
  EXPECT_EQ(std::vector<std::string>(all.begin() + lines, all.end()),
            std::vector<std::string>{"Could not find an appropriate Transport Binding to invoke."});
}

TEST_F(EndpointTest, UndecodableBodiesAreLoggedAndAnsweredEmpty) {
  Start();
  const std::string soapNs(kSoapNs);
  struct Case {
    std::string name;
    std::string body;
    std::string logged;  // the whole log line, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"empty body", "", "EOF"},
      {"white space only", " \r\n\t ", "EOF"},
      {"cut off after a whole Login",
       "<soap:Envelope xmlns:soap=\"" + soapNs + "\"><soap:Body>" + Op("Login", "<uid>u</uid>") + "</soap:Body>",
       "XML syntax error on line 1: ..."},
      {"root of another name", "<Envelop xmlns=\"" + soapNs + "\"></Envelop>",
       "expected element type <Envelope> but have <Envelop>"},
      {"root in another namespace", "<Envelope xmlns=\"http://tempuri.org/\"></Envelope>",
       "expected element <Envelope> in name space " + soapNs + " but have http://tempuri.org/"},
      {"root in no namespace", "<Envelope></Envelope>",
       "expected element <Envelope> in name space " + soapNs + " but have no name space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lines = LogLines().size();
    HttpReply reply = Post(c.body, {"Content-Type: text/xml; charset=utf-8"});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
    EXPECT_EQ(reply.body, EmptyEnvelope());
    EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
    std::vector<std::string> all = LogLines();
    ASSERT_EQ(all.size(), lines + 1);
    if (c.logged.ends_with("...")) {
      EXPECT_TRUE(all.back().starts_with(c.logged.substr(0, c.logged.size() - 3))) << all.back();
    } else {
      EXPECT_EQ(all.back(), c.logged);
    }
  }
  // A malformed maxRows fails the whole request, with a line of its own.
  size_t lines = LogLines().size();
  HttpReply reply =
      Post(RequestEnvelope(Op("QueryRows", "<sql>select 1</sql><maxRows>12.5</maxRows>")), {kCookie});
  EXPECT_EQ(reply.body, EmptyEnvelope());
  EXPECT_EQ(LogLines().size(), lines + 1);
  EXPECT_TRUE(recorder_->Calls().empty());
}

TEST_F(EndpointTest, BodyWithoutOperationIsWsdlUndefined) {
  Start();
  const std::string soapNs(kSoapNs);
  const std::string serviceNs(kServiceNs);
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"empty body element", RequestEnvelope("")},
      {"Login in no namespace", RequestEnvelope("<Login><uid>u</uid><pwd>p</pwd></Login>")},
      {"Login under the envelope's default namespace",
       "<Envelope xmlns=\"" + soapNs + "\"><Body><Login><uid>u</uid></Login></Body></Envelope>"},
      {"GetLastErrorText with a capital G", RequestEnvelope(Op("GetLastErrorText"))},
      {"Login in the header only",
       "<soap:Envelope xmlns:soap=\"" + soapNs + "\"><soap:Header>" + Op("Login") +
           "</soap:Header><soap:Body></soap:Body></soap:Envelope>"},
      {"Body outside the envelope namespace",
       "<soap:Envelope xmlns:soap=\"" + soapNs + "\"><Body xmlns=\"" + serviceNs + "\">" + Op("Login") +
           "</Body></soap:Envelope>"},
  };
  size_t sessions = session::sessionMap().Size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lines = LogLines().size();
    HttpReply reply = Post(c.body, {kCookie});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, EmptyEnvelope());
    EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
    std::vector<std::string> all = LogLines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + lines, all.end()), std::vector<std::string>{"wsdl undefined"});
  }
  EXPECT_EQ(session::sessionMap().Size(), sessions);
  EXPECT_TRUE(recorder_->Calls().empty());
}

TEST_F(EndpointTest, VerboseLogShowsHeadersAndMasksCredentials) {
  Globals.Verbose = true;
  Globals.BasicAuthID = "verbose-user";
  Globals.BasicAuthPw = "Pa55-w0rd";
  Start();
  const std::string body = RequestEnvelope(Op("getLastErrorText", "<note>BodyMarker</note>"));
  auto request = [&](const std::string& credentials) {
    return "POST /verbose HTTP/1.1\r\n"
           "Host: 127.0.0.1\r\n"
           "x-lower: 1\r\n"
           "CONTENT-TYPE: text/xml\r\n"
           "X-Multi: a\r\n"
           "SOAPAction: \"http://tempuri.org/getLastErrorText\"\r\n"
           "x-multi: b c\r\n"
           "Authorization: Basic " +
           Base64(credentials) +
           "\r\n"
           "Cookie: session_id=abcdef123456\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string before = "req header = map[Authorization:[";
  const std::string after = "] Content-Length:[" + std::to_string(body.size()) +
                            "] Content-Type:[text/xml] Cookie:[session_id=abcdef123456]"
                            " Soapaction:[\"http://tempuri.org/getLastErrorText\"] X-Lower:[1] X-Multi:[a b c]]";

  RawReply ok = RawSend(Port(), request("verbose-user:Pa55-w0rd"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, ServedReply());
  // Unauthenticated requests are logged as well; with credentials of the
  // same length the lines must not differ at all.
  RawReply refused = RawSend(Port(), request("verbose-usex:Pa55-w0rX"));
  EXPECT_EQ(refused.status, 401);

  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i : {0u, 2u}) {
    const std::string& line = lines[i];
    ASSERT_TRUE(line.starts_with(before) && line.ends_with(after) && line.size() > before.size() + after.size())
        << line;
    EXPECT_TRUE(lines[i + 1].starts_with("req body = ")) << lines[i + 1];
    EXPECT_EQ(lines[i + 1].find("BodyMarker"), std::string::npos) << "the body is described, not shown";
  }
  EXPECT_EQ(lines[0], lines[2]);
  for (const std::string& line : lines) {
    for (const std::string& secret : {Base64("verbose-user:Pa55-w0rd"), Base64("verbose-usex:Pa55-w0rX"),
                                      std::string("verbose-user"), std::string("Pa55-w0rd")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace quorvel::endpoint_test
