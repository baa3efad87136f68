// The server binary's listener, run as a real process from an INI file: its
// start lines, plain HTTP and TLS with HTTP/2, the real handlers over the
// SQLite driver behind the session cookie, and listening failures, which end
// the process with status 1 and a logged reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/endpoint/endpoint_fixture.hpp"
#include "support/process.hpp"

namespace quorvel::endpoint_test {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::HttpClient;
using testing::HttpClientOptions;
using testing::HttpReply;
using testing::ProcessResult;
using testing::ScratchDir;

// Each test writes an INI text into a scratch directory, runs the real binary on it, and judges it
// from outside, by its replies and its log. StartServing holds a test back until the listener
// answers, so the requests that follow need no retries. Messages strips the time stamps, which
// lets log lines be compared whole with expected start lines. The serving tests take a port from
// FreePort, which lets go of it before the server binds; the failure test keeps a PortHolder alive
// instead, so that binding must fail.
constexpr auto kGenerous = 60s;
const std::string kBanner = "quorvel server 3.5.0 startup...";

// A socket listening on 127.0.0.1 on a port of the system's choosing, for
// as long as it lives.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // sin_port is still zero from the initialiser, so bind picks a free port; getsockname then
    // overwrites address with the port really chosen.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // A constructor cannot use the ASSERT macros, which return a value-less result, so the
      // failure is recorded and port_ stays 0; the destructor still closes a descriptor that was
      // opened.
      ADD_FAILURE() << "cannot hold a port";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
uint16_t FreePort() { return PortHolder().port(); }

// The messages of a log text, the "YYYY/MM/DD HH:MM:SS " prefixes dropped.
std::vector<std::string> Messages(const std::string& log) {
  // The time stamp group is optional, so a line without one is kept whole; the message is group 2
  // either way.
  static const std::regex line(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )?(.*))");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string text = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Moving past the line feed means a final one adds no empty entry: "a\nb\n" gives "a" and "b",
    // while "a\n\nb" keeps the empty line between them. The failure test counts entries after the
    // start line and depends on this.
    pos = nl == std::string::npos ? log.size() : nl + 1;
    std::smatch m;
    // The match results point into text, so it has to be a named string that outlives the reading
    // of m[2].
    std::regex_match(text, m, line);
    out.push_back(m[2]);
  }
  return out;
}

// Where and how the server listens.
struct Listen {  // initialised in this order
  std::string interface = "127.0.0.1";
  // Kept as text so that a case can write a port no uint16_t holds, such as 70000.
  std::string port;
  std::string ssl;      // the [ssl] section, if any
  std::string logfile;  // empty: the log stays on standard error
};

// The order matters: keys belong to the section header above them, so logfile has to come before
// the [ssl] section. A caller may append more [server] keys to the result only when listen.ssl is
// empty.
std::string Ini(const Listen& listen, const std::string& database) {
  return "[server]\n"
         "db = sqlite\n"
         "constr = " + database + "\n"
         "interface = " + listen.interface + "\n"
         "port = " + listen.port + "\n"
         "lower_case_column = false\n"
         "max_rows = 100\n" +
         (listen.logfile.empty() ? "" : "logfile = " + listen.logfile + "\n") + listen.ssl;
}

// An empty path still writes its key with nothing after the equals sign, which is how the empty
// key file case is made.
std::string Ssl(const std::string& certFile, const std::string& keyFile) {
  return "[ssl]\ncertFile = " + certFile + "\nkeyFile = " + keyFile + "\n";
}

// Starts the binary on `ini` and waits until it answers on `url`.
std::unique_ptr<BackgroundProcess> StartServing(const ScratchDir& dir, const std::string& ini, const std::string& url,
                                                const HttpClientOptions& options) {
  auto process = BackgroundProcess::Start(QUORVEL_BINARY, {"-c", dir.Write("quorvel.ini", ini)});
  if (!process) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  // The loop also ends when the process exits, so a server that dies at the start fails the test
  // at once rather than after the full minute.
  while (std::chrono::steady_clock::now() < deadline && process->Running()) {
    HttpClient client(options);
    // A GET answered with 404 is the sign of readiness: only a listener that speaks the protocol
    // chosen in options can give it. For TLS, options must therefore already carry the CA file.
    if (client.Get(url).status == 404) return process;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the server never answered on " << url << "; its log:\n" << process->Stderr();
  return nullptr;
}

// Returns an empty string when the cookie is absent or does not match the pattern in full, so
// callers compare with "" before using the id.
std::string SessionIdOf(const HttpReply& reply) {
  const std::string* cookie = reply.Header("Set-Cookie");
  if (cookie == nullptr || !std::regex_match(*cookie, std::regex(kSetCookiePattern))) return "";
  // "session_id=" is 11 characters long and the pattern fixes the id at 12, so characters 11 to 22
  // are the id.
  return cookie->substr(11, 12);
}

// inner goes in unescaped, so callers pass it in its wire form. Replies that have no Result
// element, such as the empty getLastErrorText one, are spelled out with ReplyEnvelope instead.
std::string Result(std::string_view op, std::string_view inner) {
  const std::string o(op);
  return ReplyEnvelope("<" + o + "Response xmlns=\"http://tempuri.org/\"><" + o + "Result>" + std::string(inner) +
                       "</" + o + "Result></" + o + "Response>");
}

// The steps build on each other: Login yields the cookie the later requests send, the table must
// exist before the insert and the query, and Logout ends the session, so the same cookie is then
// refused.
TEST(Listener, PlainHttpWithTheRealHandlers) {
  ScratchDir dir;
  const uint16_t port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto server = StartServing(dir, Ini({"127.0.0.1", std::to_string(port), "", ""}, dir.File("app.db")), url, {});
  ASSERT_TRUE(server);

  HttpClient client;
  HttpReply login = client.Post(
      url, RequestEnvelope(Op("Login", "<udid>device-7</udid><uid>alice</uid><pwd>secret</pwd>")),
      {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"http://tempuri.org/Login\""});
  EXPECT_EQ(login.status, 200) << login.error;
  EXPECT_EQ(login.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kXmlMediaType)});
  EXPECT_EQ(login.body, Result("Login", "<result>true</result>"));
  const std::string id = SessionIdOf(login);
  ASSERT_NE(id, "") << (login.Header("Set-Cookie") ? *login.Header("Set-Cookie") : "no Set-Cookie");
  const std::string cookie = "Cookie: session_id=" + id;

  auto post = [&](const std::string& content) { return client.Post(url, RequestEnvelope(content), {cookie}).body; };
  EXPECT_EQ(post(Op("Execute", "<sql>create table memo (id integer, note text)</sql>")),
            Result("Execute", "<result>true</result>"));
  EXPECT_EQ(post(Op("Execute", "<sql>insert into memo values (1, 'first'), (2, NULL)</sql>")),
            Result("Execute", "<result>true</result>"));
  // A maxRows of 0 still brings both rows back. The column names come back in upper case under
  // lower_case_column = false, and the NULL note shows as a column with a name but no value
  // element.
  EXPECT_EQ(post(Op("QueryRows", "<sql>select id, note from memo order by id</sql><maxRows>0</maxRows>")),
            Result("QueryRows",
                   "<result>true</result><rows xmlns=\"http://tempuri.org/\">"
                   "<ArrayOfCol><Col><name>ID</name><value>1</value></Col><Col><name>NOTE</name><value>first</value>"
                   "</Col></ArrayOfCol><ArrayOfCol><Col><name>ID</name><value>2</value></Col><Col><name>NOTE</name>"
                   "</Col></ArrayOfCol></rows>"));
  EXPECT_EQ(post(Op("Logout")), Result("Logout", "<result>true</result>"));
  EXPECT_EQ(post(Op("Execute", "<sql>select 1</sql>")),
            Result("Execute", "<result>false</result><lastErrorText>session map broken</lastErrorText>"));
  // All six posts went over one kept-alive connection; the probes of StartServing used clients of
  // their own and do not count here.
  EXPECT_EQ(client.Connects(), 1);

  std::vector<std::string> log = Messages(server->Stderr());
  const std::string startLine = "start server at 127.0.0.1:" + std::to_string(port) + " db=sqlite";
  auto banner = std::find(log.begin(), log.end(), kBanner);
  auto start = std::find(log.begin(), log.end(), startLine);
  // A missing banner would be end(), which is never less than start, so this one condition checks
  // that both lines exist and that the banner comes first.
  EXPECT_TRUE(banner < start && start != log.end()) << server->Stderr();
  EXPECT_EQ(server->Stderr().find("\n\n"), std::string::npos) << "a line ending in a line feed gets no second one";
  EXPECT_NE(std::find(log.begin(), log.end(), "session created " + id), log.end()) << server->Stderr();
  EXPECT_TRUE(server->Running());
}

TEST(Listener, TlsWithHttp2AndHttp11) {
  ScratchDir dir;
  testing::TestCertificate cert = testing::MakeTestCertificate(dir.path());
  const uint16_t port = FreePort();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  HttpClientOptions h2;
  h2.version = HttpClientOptions::Version::kHttp2Tls;
  // The test certificate serves as its own CA, so the client can verify the server.
  h2.caFile = cert.certFile;
  auto server = StartServing(
      dir, Ini({"127.0.0.1", std::to_string(port), Ssl(cert.certFile, cert.keyFile), ""}, dir.File("app.db")), url, h2);
  ASSERT_TRUE(server);

  HttpClient client(h2);
  HttpReply login = client.Post(url, RequestEnvelope(Op("Login", "<uid>alice</uid>")));
  EXPECT_EQ(login.httpVersion, 20) << login.error;
  EXPECT_EQ(login.body, Result("Login", "<result>true</result>"));
  const std::string id = SessionIdOf(login);
  ASSERT_NE(id, "");

  // Copied from h2 to keep the CA file; only the protocol version differs.
  HttpClientOptions h1 = h2;
  h1.version = HttpClientOptions::Version::kHttp11;
  HttpClient other(h1);
  HttpReply reply = other.Post(url, RequestEnvelope(Op("getLastErrorText")), {"Cookie: session_id=" + id});
  EXPECT_EQ(reply.httpVersion, 11) << reply.error;
  EXPECT_EQ(reply.body,
            ReplyEnvelope("<getLastErrorTextResponse xmlns=\"http://tempuri.org/\"></getLastErrorTextResponse>"));
  // The session was created over HTTP/2 on another connection, so this shows that it follows the
  // cookie and not the connection or protocol.
  reply = other.Post(url, RequestEnvelope(Op("Execute", "<sql>select 1</sql>")), {"Cookie: session_id=" + id});
  EXPECT_EQ(reply.body, Result("Execute", "<result>true</result>"));

  std::vector<std::string> log = Messages(server->Stderr());
  const std::string startLine = "start TLS server at 127.0.0.1:" + std::to_string(port) +
                                " db = sqlite with certs " + cert.certFile + " " + cert.keyFile;
  EXPECT_NE(std::find(log.begin(), log.end(), startLine), log.end()) << server->Stderr();
}

// max_request_bytes from the file reaches the listener.
TEST(Listener, ConfiguredBodyLimit) {
  ScratchDir dir;
  const uint16_t port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string ini = Ini({"127.0.0.1", std::to_string(port), "", ""}, dir.File("app.db"));
  // The text from Ini ends inside [server] here, because no [ssl] section was given, so the
  // appended key lands in the right section.
  ini += "max_request_bytes = 2048\n";
  auto server = StartServing(dir, ini, url, {});
  ASSERT_TRUE(server);
  const std::string login = RequestEnvelope(Op("Login"));
  HttpClient client;
  // Trailing spaces pad the envelope to exactly 2048 bytes, which is still accepted; one byte more
  // crosses the limit. The subtraction needs the bare envelope to be shorter than the limit, or
  // the unsigned result would wrap.
  HttpReply reply = client.Post(url, login + std::string(2048 - login.size(), ' '));
  EXPECT_EQ(reply.body, Result("Login", "<result>true</result>"));
  reply = client.Post(url, login + std::string(2049 - login.size(), ' '));
  // A body over the limit is answered with status 200 and an empty envelope, not an HTTP error, so
  // the missing cookie is what shows that no login took place.
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, EmptyEnvelope());
  EXPECT_EQ(reply.Header("Set-Cookie"), nullptr);
}

TEST(Listener, Ipv6InterfaceInBrackets) {
  ScratchDir dir;
  const uint16_t port = FreePort();
  // The brackets are needed in the URL and the interface setting alike, and the start line repeats
  // them.
  const std::string url = "http://[::1]:" + std::to_string(port) + "/";
  auto server =
      StartServing(dir, Ini({"[::1]", std::to_string(port), "", ""}, dir.File("app.db")), url, {});
  ASSERT_TRUE(server);
  HttpClient client;
  HttpReply reply = client.Post(url, RequestEnvelope(Op("Login")));
  EXPECT_EQ(reply.body, Result("Login", "<result>true</result>"));
  std::vector<std::string> log = Messages(server->Stderr());
  const std::string startLine = "start server at [::1]:" + std::to_string(port) + " db=sqlite";
  EXPECT_NE(std::find(log.begin(), log.end(), startLine), log.end()) << server->Stderr();
}

TEST(Listener, FailureToListenIsLoggedAndEndsTheProcess) {
  ScratchDir dir;
  testing::TestCertificate cert = testing::MakeTestCertificate(dir.path());
  // Must live until the last case has run: its listening socket is what makes the port taken.
  PortHolder busy;
  const std::string busyPort = std::to_string(busy.port());
  // The TLS start line has spaces around the equals sign, unlike the "db=sqlite" of the plain one.
  const std::string tls = " db = sqlite with certs ";
  const std::string logfile = dir.File("quorvel.log");
  struct Case {
    std::string name;
    Listen listen;
    std::string startLine;
    std::string reason;  // must appear in the last line
  };
  // The cases that are not about the port itself use port 0, so a port already taken cannot be
  // what stops them.
  const Case cases[] = {
      {"port in use", {"127.0.0.1", busyPort, "", ""}, "start server at 127.0.0.1:" + busyPort + " db=sqlite",
       "in use"},
      {"port in use, TLS",
       {"127.0.0.1", busyPort, Ssl(cert.certFile, cert.keyFile), ""},
       "start TLS server at 127.0.0.1:" + busyPort + tls + cert.certFile + " " + cert.keyFile,
       "in use"},
      {"port in use, log file", {"127.0.0.1", busyPort, "", logfile},
       "start server at 127.0.0.1:" + busyPort + " db=sqlite", "in use"},
      {"port out of range", {"127.0.0.1", "70000", "", ""}, "start server at 127.0.0.1:70000 db=sqlite", "70000"},
      {"IPv6 address without brackets", {"::1", "0", "", ""}, "start server at ::1:0 db=sqlite", "::1:0"},
      {"certificate missing",
       {"127.0.0.1", "0", Ssl(dir.File("missing.pem"), cert.keyFile), ""},
       "start TLS server at 127.0.0.1:0" + tls + dir.File("missing.pem") + " " + cert.keyFile,
       "missing.pem"},
      {"key file empty",
       {"127.0.0.1", "0", Ssl(cert.certFile, ""), ""},
       "start TLS server at 127.0.0.1:0" + tls + cert.certFile + " ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = testing::RunProcess(
        QUORVEL_BINARY, {"-c", dir.Write("quorvel.ini", Ini(c.listen, dir.File("app.db")))}, kGenerous);
    EXPECT_FALSE(r.timedOut) << "a server that cannot listen must not wait silently";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(r.out, "");
    std::string logText = r.err;
    // With a log file configured, the start line must be missing from standard error, and the
    // checks below read the file instead.
    if (!c.listen.logfile.empty()) {
      // The configuration's own lines come before the file is opened.
      EXPECT_EQ(r.err.find("start server"), std::string::npos) << r.err;
      logText = dir.Read("quorvel.log");
    }
    std::vector<std::string> log = Messages(logText);
    auto start = std::find(log.begin(), log.end(), c.startLine);
    // An ASSERT leaves the whole test, so the cases after a failing one do not run.
    ASSERT_NE(start, log.end()) << logText;
    // A distance of 2 means the start line and exactly one line after it, which makes log.back()
    // the reason.
    ASSERT_EQ(log.end() - start, 2) << "one line with the reason after the start line:\n" << logText;
    EXPECT_NE(log.back(), "");
    // An empty reason is found in any text, so for the empty key file only the check above, that
    // the line is not empty, has effect.
    EXPECT_NE(log.back().find(c.reason), std::string::npos) << log.back();
  }
}

}  // namespace
}  // namespace quorvel::endpoint_test
