// The WSDL on GET ?wsdl: off by default, so that every GET stays a bare 404;
// with `wsdl` on, exactly the wsdl query is answered, the document naming
// the address the client asked on (scheme, Host or :authority, path) over
// every transport, a hostile Host never reaching it, and the service's
// credentials asked for as on every request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "service/wsdl.hpp"

namespace quorvel::endpoint_test {
namespace {

using config::Globals;
using testing::HttpClient;
using testing::HttpClientOptions;
using testing::HttpReply;

// The shipped document with `address` as its service address.
std::string WsdlAt(const std::string& address) {
  std::string text(service::WsdlText());
  const std::string shipped = "location=\"http://localhost:8080/\"";
  size_t at = text.find(shipped);
  EXPECT_NE(at, std::string::npos) << "the shipped WSDL names no address";
  if (at == std::string::npos) return text;
  return text.replace(at, shipped.size(), "location=\"" + address + "\"");
}

void ExpectBare404(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 404) << reply.error;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.Header("Content-Type"), nullptr);
}

TEST_F(EndpointTest, WithWsdlOffEveryGetIsABare404) {
  Start();
  HttpClient client(ClientOptions());
  for (const char* target : {"/?wsdl", "/Service.asmx?WSDL", "/"}) {
    SCOPED_TRACE(target);
    ExpectBare404(client.Get(Url(target)));
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(EndpointTest, WithWsdlOnOnlyTheWsdlQueryIsAnswered) {
  Globals.Wsdl = true;
  Start();
  const std::string origin = "http://127.0.0.1:" + std::to_string(Port());
  struct Case {
    const char* target;
    const char* path;  // the address's path; null: a bare 404
  };
  const Case cases[] = {
      {"/?wsdl", "/"},
      {"/?WSDL", "/"},
      {"/svc/Service.asmx?Wsdl", "/svc/Service.asmx"},
      {"/", nullptr},
      {"/Service.asmx", nullptr},
      {"/?wsdl=1", nullptr},
      {"/?wsdl&x", nullptr},
      {"/?x&wsdl", nullptr},
      {"/?wsd", nullptr},
      {"/wsdl", nullptr},
      {"/?", nullptr},
  };
  HttpClient client(ClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = client.Get(Url(c.target));
    if (!c.path) {
      ExpectBare404(reply);
      continue;
    }
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
    EXPECT_EQ(reply.body, WsdlAt(origin + c.path));
  }
  EXPECT_TRUE(recorder_->Calls().empty());
  EXPECT_TRUE(LogLines().empty());

  // Any other method on the same URL is a SOAP request as ever.
  HttpReply soap = client.Post(Url("/?wsdl"), RequestEnvelope(Op("getLastErrorText")),
                               {"Cookie: session_id=abcdef123456"});
  EXPECT_EQ(soap.body, ReplyEnvelope(FakeReplyContent("getLastErrorText")));
}

TEST_F(EndpointTest, WsdlAddressNamesTlsAndTheAuthorityOverEachTransport) {
  Globals.Wsdl = true;
  StartTls(FakeTable(recorder_));
  const std::string expected = WsdlAt("https://127.0.0.1:" + std::to_string(Port()) + "/a/Service.asmx");
  for (auto version : {HttpClientOptions::Version::kHttp11, HttpClientOptions::Version::kHttp2Tls}) {
    HttpClient client(ClientOptions(version));
    HttpReply reply = client.Get(Url("/a/Service.asmx?wsdl"));
    EXPECT_EQ(reply.httpVersion, version == HttpClientOptions::Version::kHttp2Tls ? 20 : 11);
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, expected);
  }
}

TEST_F(EndpointTest, HostThatIsNoPlainHostGivesWayToTheListenAddress) {
  Globals.Wsdl = true;
  Globals.Port = 8080;  // what the configuration says; the test server listens elsewhere
  Start();
  const std::string fallback = WsdlAt("http://127.0.0.1:8080/svc");
  const std::string hostile[] = {
      "Host: x\"/><soap:address location=\"http://evil/\r\n",  // markup
      "Host: evil.example/path\r\n",
      "Host: user@evil.example\r\n",
      "Host: evil.example:80:80\r\n",
      "Host: [::1\r\n",
      "",  // none at all (HTTP/1.0)
  };
  for (const std::string& host : hostile) {
    SCOPED_TRACE(host);
    RawReply reply = RawSend(Port(), "GET /svc?wsdl HTTP/1.0\r\n" + host + "\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, fallback);
  }
  RawReply proxied = RawSend(Port(), "GET /svc?wsdl HTTP/1.1\r\nHost: soap.example.com:8443\r\n\r\n");
  EXPECT_EQ(proxied.body, WsdlAt("http://soap.example.com:8443/svc"));
}

TEST_F(EndpointTest, WsdlAsksForTheServiceCredentials) {
  Globals.Wsdl = true;
  Globals.BasicAuthID = "u";
  Globals.BasicAuthPw = "p";
  Start();
  HttpClient client(ClientOptions());
  HttpReply refused = client.Get(Url("/?wsdl"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized\n");
  ASSERT_NE(refused.Header("WWW-Authenticate"), nullptr);
  testing::HttpRequest withCredentials;
  withCredentials.method = "GET";
  withCredentials.url = Url("/?wsdl");
  withCredentials.headers = {"Authorization: Basic dTpw"};  // u:p
  HttpReply served = client.Send(withCredentials);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, WsdlAt("http://127.0.0.1:" + std::to_string(Port()) + "/"));
}

}  // namespace
}  // namespace quorvel::endpoint_test
