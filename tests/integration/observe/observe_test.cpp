// What the running server shows of itself, driven from outside as its users
// would: SOAP client libraries that build their calls from the served WSDL
// and run whole sessions; the admin listener's metrics, read with a real
// Prometheus text parser, moving with the requests; the health and
// readiness checks, a database that refuses or never answers included; and
// the access log, which keeps the SQL, the passwords and the session ids
// out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/local_system.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/soap_client.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpReply;
using testing::HttpRequest;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchDir;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::SoapClient;
using ::testing::HasSubstr;
using ::testing::Not;

// Directory of the helper scripts that the tests below start as separate processes. The macro is
// wrapped in std::string so that the path can be appended with + whatever form the literal takes.
const std::string kHere = std::string(QUORVEL_SOURCE_DIR) + "/tests/integration/observe";
// Debian's interpreter, whose packages (zeep, prometheus_client) the tests use.
const std::string kPython = "/usr/bin/python3";

// GoogleTest builds a new fixture object for each test, so no database file is carried from one
// test to the next. Start hands back an owning pointer that the test checks before use, and the
// static helpers need only the running server or its admin port.
class Observe : public ::testing::Test {
 protected:
  // A server on a fresh SQLite database with `lines` added to [server].
  std::unique_ptr<ServiceProcess> Start(const std::string& lines, const std::string& db = "sqlite",
                                        const std::string& constr = "") {
    ServiceConfig config;
    config.db = db;
    // An empty constr selects observe.db in the test's own scratch directory. Two servers started
    // by one test without a constr therefore name the same SQLite file.
    config.constr = constr.empty() ? dir_.File("observe.db") : constr;
    config.extraServerLines = lines;
    return ServiceProcess::Start(config);
  }

  // The admin listener's port, as the server logged it.
  static uint16_t AdminPort(ServiceProcess& server) {
    // The tests configure port 0, so the number is known only from the log, and the line must be
    // there before the log is searched. A return of 0 means failure, which callers catch with
    // ASSERT_NE before they build a URL.
    if (!server.WaitForLog(" (/metrics, /healthz, /readyz)")) {
      ADD_FAILURE() << "no admin listener:\n" << server.Log();
      return 0;
    }
    std::smatch m;
    // The match results point into the searched string, so the log is held in a local that lives
    // until m[1] has been converted.
    std::string log = server.Log();
    if (!std::regex_search(log, m, std::regex("admin listener at 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }

  static std::string AdminUrl(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Every sample of a scrape, "name{labels} value" as the parser read it.
  static std::map<std::string, double> Scrape(uint16_t port) {
    HttpClient client;
    HttpReply reply = client.Get(AdminUrl(port, "/metrics"));
    EXPECT_EQ(reply.status, 200) << reply.error;
    const std::string* type = reply.Header("Content-Type");
    // The header pointer is null when the reply has no Content-Type. The test on type comes first
    // so that a missing header is a failed expectation and not a null dereference.
    EXPECT_TRUE(type && *type == "text/plain; version=0.0.4; charset=utf-8");
    ProcessOptions options;
    options.stdinData = reply.body;
    // The scrape goes to the parser script on standard input, and its output is read back as one
    // sample a line. A non-zero exit is reported together with the parser's message and the raw
    // scrape.
    ProcessResult parsed = RunProcess(kPython, {kHere + "/parse_metrics.py"}, 60s, options);
    EXPECT_EQ(parsed.exitStatus, 0) << parsed.err << "\n" << reply.body;
    std::map<std::string, double> samples;
    std::istringstream lines(parsed.out);
    for (std::string line; std::getline(lines, line);) {
      // The split is at the last blank, because a label value may itself contain blanks while the
      // number cannot. "quorvel_sessions{} 0" gives the key "quorvel_sessions{}" and the value 0;
      // a series without labels keeps its empty braces, and lookups must spell them.
      size_t blank = line.rfind(' ');
      samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
  }

  // As a fixture member it outlives the servers, which are locals of the test bodies, so a server
  // is gone before the directory with its database is.
  ScratchDir dir_;
};

// ---- The WSDL, as client libraries use it -------------------------------

TEST_F(Observe, ZeepBuildsItsCallsFromTheServedWsdlAndRunsASession) {
  auto server = Start("wsdl = true\n");
  ASSERT_TRUE(server);
  ProcessResult run = RunProcess(kPython, {kHere + "/zeep_session.py", server->Url()}, 180s);
  // Both checks are EXPECT, so a failing session reports its exit status, its output and the
  // server's log in one run. The output must be exactly "ok" and a newline; an extra line fails
  // the test even when the exit status is 0.
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << "\nserver log:\n" << server->Log();
  EXPECT_EQ(run.out, "ok\n");
}

TEST_F(Observe, NodeSoapBuildsItsCallsFromTheServedWsdlAndRunsASession) {
  auto server = Start("wsdl = true\n");
  ASSERT_TRUE(server);
  ProcessResult run = RunProcess("/bin/bash", {kHere + "/node/run.sh", QUORVEL_NODE_SOAP_DIR, server->Url()}, 400s);
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << "\nserver log:\n" << server->Log();
  EXPECT_EQ(run.out, "ok\n");
}

TEST_F(Observe, EveryGetStays404WithTheWsdlOffAndEveryOtherGetWithItOn) {
  auto off = Start("");
  auto on = Start("wsdl = true\n");
  ASSERT_TRUE(off && on);
  HttpClient client;
  for (const char* path : {"/?wsdl", "/Service.asmx?WSDL", "/"}) {
    // Url() ends in a slash, so path + 1 skips the one that the literal starts with: "/?wsdl" is
    // appended as "?wsdl", and "/" as nothing at all. The full literal stays available for the
    // failure message.
    HttpReply reply = client.Get(off->Url() + (path + 1));
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  // These are near misses of the request that is served: a value after wsdl, the service path
  // without a query, and another query word. Each must get the same empty 404 as when the setting
  // is off.
  for (const char* path : {"/", "/?wsdl=1", "/Service.asmx", "/?disco"}) {
    HttpReply reply = client.Get(on->Url() + (path + 1));
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  HttpReply wsdl = client.Get(on->Url() + "Service.asmx?wsdl");
  EXPECT_EQ(wsdl.status, 200);
  // The address inside the WSDL has to be the one the client reached, port and path included and
  // the query dropped, since client libraries send their calls to it.
  EXPECT_THAT(wsdl.body, HasSubstr("<soap:address location=\"" + on->Url() + "Service.asmx\" />"));
}

// ---- Metrics ----------------------------------------------------------------

TEST_F(Observe, MetricsParseAndMoveWithTheRequests) {
  // Port 0 lets the system choose a free port, so servers running at the same time cannot collide.
  // AdminPort then reads the chosen number from the log.
  auto server = Start("admin_listen = 127.0.0.1:0\n");
  ASSERT_TRUE(server);
  uint16_t admin = AdminPort(*server);
  ASSERT_NE(admin, 0);
  // Builds a key in the exact spelling that Scrape stores, for example
  // quorvel_requests_total{operation="Execute",outcome="true"}. The map compares whole strings, so
  // the order of the labels matters.
  auto requests = [](const std::string& op, const std::string& outcome) {
    return "quorvel_requests_total{operation=\"" + op + "\",outcome=\"" + outcome + "\"}";
  };
  std::map<std::string, double> before = Scrape(admin);
  for (const char* series : {"quorvel_sessions{}", "quorvel_db_cursors_open{}", "quorvel_db_transactions_open{}",
                             "quorvel_db_connections_open{}", "quorvel_db_connections_in_use{}",
                             "quorvel_db_connection_waiting{}", "quorvel_db_connection_waits_total{}",
                             "quorvel_db_connection_wait_timeouts_total{}",
                             "quorvel_sessions_removed_total{reason=\"sweep\"}",
                             "quorvel_sessions_removed_total{reason=\"idle_timeout\"}",
                             "quorvel_http_refused_total{status=\"404\"}", "quorvel_tls_handshakes_in_progress{}",
                             "quorvel_http_connections_closed_total{reason=\"timeout\"}",
                             "quorvel_http_accept_paused_total{}", "process_resident_memory_bytes{}"}) {
    // count is used here and not the [] operator, because [] would insert a missing series with
    // the value 0 and so hide that the server does not serve it.
    EXPECT_EQ(before.count(series), 1u) << series;
  }
  EXPECT_EQ(before[requests("Execute", "true")], 0);
  EXPECT_EQ(before["quorvel_sessions{}"], 0);

  SoapClient client(server->Url());
  ASSERT_EQ(client.Login("u", "p").status, 200);
  client.Execute("CREATE TABLE t (id INTEGER)");
  client.Execute("INSERT INTO t VALUES (1), (2), (3)");
  client.Execute("SELECT FROM nowhere");  // result false
  client.Fetch();                         // no cursor: a fault
  client.Query("SELECT id FROM t");       // a cursor stays open
  client.BeginTrans();                    // and a transaction
  client.GetLastErrorText();
  HttpClient http;
  http.Get(server->Url());  // 404
  http.Post(server->Url(), testing::RequestEnvelope("Execute", {{"sql", "SELECT 1"}}),
            {"Content-Type: text/xml"});                             // no cookie: the empty envelope
  http.Post(server->Url(), "<not-soap/>", {"Content-Type: text/xml"});  // no operation

  std::map<std::string, double> during = Scrape(admin);
  // A series absent from either scrape reads as 0 through the [] operator, so one that first
  // appears with its first request still gives the right difference. The baseline must be scraped
  // before the first request is sent.
  auto moved = [&](const std::string& series) { return during[series] - before[series]; };
  EXPECT_EQ(moved(requests("Login", "true")), 1);
  // Two are true, the CREATE and the INSERT. The faulty SELECT adds one false, and the post
  // without a cookie adds one empty, which makes the 4 expected of the duration count below.
  EXPECT_EQ(moved(requests("Execute", "true")), 2);
  EXPECT_EQ(moved(requests("Execute", "false")), 1);
  EXPECT_EQ(moved(requests("Execute", "empty")), 1);
  EXPECT_EQ(moved(requests("Fetch", "fault")), 1);
  EXPECT_EQ(moved(requests("Query", "true")), 1);
  EXPECT_EQ(moved(requests("BeginTrans", "true")), 1);
  EXPECT_EQ(moved(requests("getLastErrorText", "true")), 1);
  EXPECT_EQ(moved(requests("none", "empty")), 1);
  EXPECT_EQ(moved("quorvel_http_refused_total{status=\"404\"}"), 1);
  EXPECT_EQ(moved("quorvel_request_duration_seconds_count{operation=\"Execute\"}"), 4);
  // Histogram buckets are cumulative, so the +Inf bucket holds every observation and must equal
  // the count taken in the same scrape.
  EXPECT_EQ(during["quorvel_request_duration_seconds_bucket{le=\"+Inf\",operation=\"Execute\"}"],
            during["quorvel_request_duration_seconds_count{operation=\"Execute\"}"]);
  EXPECT_GT(moved("quorvel_request_duration_seconds_sum{operation=\"Execute\"}"), 0);
  // Gauges are compared as they stand, not as differences. Only the login made a session; the post
  // without a cookie must not have added a second one.
  EXPECT_EQ(during["quorvel_sessions{}"], 1);
  EXPECT_EQ(during["quorvel_db_cursors_open{}"], 1);
  EXPECT_EQ(during["quorvel_db_transactions_open{}"], 1);
  EXPECT_GE(during["quorvel_db_connections_open{}"], 1);
  EXPECT_GE(during["quorvel_db_connections_in_use{}"], 1);
  EXPECT_GE(during["quorvel_http_connections{protocol=\"http1\"}"], 1);  // the client's, kept alive
  EXPECT_EQ(during["quorvel_http_connections{protocol=\"http2\"}"], 0);
  EXPECT_GT(moved("quorvel_http_received_bytes_total{}"), 10 * 200);  // ten envelopes and more
  EXPECT_GT(moved("quorvel_http_sent_bytes_total{}"), 10 * 200);

  // The transaction and the cursor are closed before the logout, and the next scrape must show all
  // three gauges back at 0. This proves that they fall as well as rise.
  client.RollbackTrans();
  client.EndQuery();
  client.Logout();
  std::map<std::string, double> after = Scrape(admin);
  EXPECT_EQ(after["quorvel_sessions{}"], 0);
  EXPECT_EQ(after["quorvel_db_cursors_open{}"], 0);
  EXPECT_EQ(after["quorvel_db_transactions_open{}"], 0);
  EXPECT_EQ(after[requests("Logout", "true")] - before[requests("Logout", "true")], 1);
}

// The dashboard shipped for Grafana asks only for series that a server
// serves: a renamed metric, or a typo in a query, shows as an empty panel
// otherwise, which nobody notices until they need it.
TEST_F(Observe, DashboardQueriesOnlyMetricsTheServerServes) {
  auto server = Start("admin_listen = 127.0.0.1:0\n");
  ASSERT_TRUE(server);
  uint16_t admin = AdminPort(*server);
  ASSERT_NE(admin, 0);
  HttpReply scrape = HttpClient().Get(AdminUrl(admin, "/metrics"));
  ASSERT_EQ(scrape.status, 200) << scrape.error;
  ProcessOptions options;
  options.stdinData = scrape.body;
  // The script gets the live scrape on standard input and the dashboard's path as its argument. It
  // prints the metric names the dashboard uses, which the loop below searches.
  ProcessResult checked = RunProcess(
      kPython, {kHere + "/dashboard_metrics.py", std::string(QUORVEL_SOURCE_DIR) + "/examples/grafana/quorvel.json"},
      60s, options);
  EXPECT_EQ(checked.exitStatus, 0) << checked.err << "\nnames used:\n" << checked.out;
  for (const char* name : {"quorvel_requests_total", "quorvel_request_duration_seconds_bucket", "quorvel_sessions",
                           "quorvel_db_connections_in_use", "quorvel_db_connection_waiting",
                           "quorvel_db_connection_wait_timeouts_total", "quorvel_db_transactions_open",
                           "quorvel_http_connections", "process_resident_memory_bytes"}) {
    // The newline pins the end of the name: without it, "quorvel_sessions" would also be found
    // inside "quorvel_sessions_removed_total". The list guards against panels that vanish, which
    // an exit status of 0 alone would not show.
    EXPECT_THAT(checked.out, HasSubstr(std::string(name) + "\n")) << "the dashboard shows no " << name;
  }
}

// ---- Health and readiness -----------------------------------------------------

// A TCP port that accepts connections (the kernel completes them) but whose
// owner never reads or answers: a database that hangs.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks one at bind and getsockname reads
  // it back. If any step fails, port_ stays 0, and the tests assert on that before using the port.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Observe, AdminListenerServesItsThreePathsAndNothingElse) {
  auto server = Start("admin_listen = 127.0.0.1:0\n");
  ASSERT_TRUE(server);
  uint16_t admin = AdminPort(*server);
  ASSERT_NE(admin, 0);
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;  // null: not compared
  };
  // The table pins the edges: a query after /metrics is ignored, a longer path is not, HEAD
  // answers without a body, and a POST to a known path is a plain 404. The WSDL query gets nothing
  // here either.
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n"},         {"GET", "/readyz", 200, "ready\n"},
      {"GET", "/metrics?x=1", 200, nullptr},    {"HEAD", "/healthz", 200, ""},
      {"GET", "/", 404, "Not Found\n"},         {"GET", "/metrics/x", 404, "Not Found\n"},
      {"POST", "/metrics", 404, "Not Found\n"}, {"GET", "/?wsdl", 404, "Not Found\n"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest request;
    request.method = c.method;
    request.url = AdminUrl(admin, c.path);
    HttpReply reply = client.Send(request);
    EXPECT_EQ(reply.status, c.status) << reply.error;
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(Observe, ReadyzSaysWhyNoDatabaseConnectionCanBeHadAndQuotesNoSecret) {
  const std::string password = "Pw-9d1f-secret";
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  struct Case {
    const char* what;
    uint16_t port;
    const char* reason;
  };
  // The first port has no listener, so the connection fails at once with the system's own reason.
  // The second completes the TCP handshake and then stays silent, so only the server's 1000 ms
  // limit can end the wait.
  const Case cases[] = {
      {"refused", testing::UnusedLoopbackPort(), "Connection refused"},
      {"never answers", silent.port(), "no database connection within 1000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string constr = "host=127.0.0.1 port=" + std::to_string(c.port) +
                               " user=app password=" + password + " dbname=app";
    // The server must come up although its database cannot be reached; otherwise there would be no
    // admin listener to report the reason.
    auto server = Start("admin_listen = 127.0.0.1:0\n", "postgres", constr);
    ASSERT_TRUE(server);
    uint16_t admin = AdminPort(*server);
    ASSERT_NE(admin, 0);
    HttpClient client;
    for (int i = 0; i < 2; ++i) {  // the second joins or repeats the first attempt
      auto started = std::chrono::steady_clock::now();
      HttpReply reply = client.Get(AdminUrl(admin, "/readyz"));
      // The bound lies well above the 1000 ms named in the reason, which leaves room for a slow
      // machine and still catches a check that hangs with the database.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      EXPECT_EQ(reply.status, 503) << reply.error;
      EXPECT_THAT(reply.body, HasSubstr("not ready: database: "));
      EXPECT_THAT(reply.body, HasSubstr(c.reason));
      EXPECT_THAT(reply.body, Not(HasSubstr(password)));
      EXPECT_THAT(reply.body, Not(HasSubstr(constr)));
    }
    // Alive all the same.
    EXPECT_EQ(client.Get(AdminUrl(admin, "/healthz")).status, 200);
  }
}

TEST_F(Observe, AnAdminAddressThatCannotBeHadLeavesTheServiceServing) {
  // Holds the port for the whole test, so the server's own attempt to listen on it must fail while
  // its service port is unaffected.
  SilentListener taken;
  ASSERT_NE(taken.port(), 0);
  auto server = Start("admin_listen = 127.0.0.1:" + std::to_string(taken.port()) + "\n");
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->WaitForLog("cannot listen on admin address 127.0.0.1:" + std::to_string(taken.port())))
      << server->Log();
  SoapClient client(server->Url());
  EXPECT_EQ(client.Login().status, 200);
  EXPECT_THAT(client.Execute("SELECT 1"), HasSubstr("<result>true</result>"));
}

// ---- Access log -----------------------------------------------------------------

TEST_F(Observe, AccessLogHasOneLinePerRequestAndNoSqlPasswordOrSessionId) {
  auto server = Start("access_log = true\n");
  ASSERT_TRUE(server);
  SoapClient client(server->Url());
  ASSERT_EQ(client.Login("someone", "pw-4411-hidden").status, 200);
  const std::string id = client.sessionId();
  // The checks below look for the first four characters in the log and forbid the whole id. The
  // length is asserted first, since an id of four characters or fewer would make the two
  // contradict each other.
  ASSERT_EQ(id.size(), 12u);
  client.Execute("SELECT 'sql-7734-hidden'");
  client.Execute("SELECT FROM nowhere_5521");
  client.Logout();
  HttpClient http;
  http.Get(server->Url());
  // Each line is written just after its reply is handed on: the client can
  // have the Logout answer, and even the 404, before the Logout line is out.
  ASSERT_TRUE(server->WaitForLog("status=404"));
  ASSERT_TRUE(server->WaitForLog("op=Logout "));

  // Each line is written once its reply is on its way, so two lines may
  // come in either order; each is there once.
  std::vector<std::string> access;
  std::istringstream log(server->Log());
  for (std::string line; std::getline(log, line);) {
    if (line.find(" access ") != std::string::npos) access.push_back(line);
  }
  ASSERT_EQ(access.size(), 5u) << server->Log();
  // The search is for each text anywhere in a line, and exactly one line may hold it, so the order
  // of the lines plays no part. The GET reaches no operation and is logged with a dash.
  for (const char* ending : {"op=Login outcome=true status=200", "op=Execute outcome=true status=200",
                             "op=Execute outcome=false status=200", "op=Logout outcome=true status=200",
                             "op=- outcome=refused status=404"}) {
    EXPECT_EQ(std::count_if(access.begin(), access.end(),
                            [&](const std::string& line) { return line.find(ending) != std::string::npos; }),
              1)
        << ending;
  }
  for (const std::string& line : access) {
    SCOPED_TRACE(line);
    EXPECT_THAT(line, HasSubstr(" proto=HTTP/1.1 time_ms="));
    EXPECT_THAT(line, ::testing::ContainsRegex(" in=[0-9]+ out=[0-9]+ "));
    EXPECT_THAT(line, Not(HasSubstr("hidden")));
    EXPECT_THAT(line, Not(HasSubstr("nowhere")));
    EXPECT_THAT(line, Not(HasSubstr(id)));
  }
  // Four of the five lines carry the shortened id: Login, which created the session, both Executes
  // and Logout. The plain GET sent no cookie and belongs to no session.
  EXPECT_EQ(std::count_if(access.begin(), access.end(),
                          [&](const std::string& line) {
                            return line.find(" session=" + id.substr(0, 4) + " ") != std::string::npos;
                          }),
            4);

  auto quiet = Start("");
  ASSERT_TRUE(quiet);
  SoapClient other(quiet->Url());
  other.Login();
  other.Logout();
  EXPECT_THAT(quiet->Log(), Not(HasSubstr(" access ")));
}

}  // namespace
}  // namespace quorvel
