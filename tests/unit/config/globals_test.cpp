// Reading the configuration: keys, defaults, messages and exit statuses.
#include "config/globals.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/scratch_dir.hpp"

namespace quorvel::config {
namespace {

const std::string kRequired =
    "[server]\ndb = postgres\nconstr = host=db1\nport = 8080\nlower_case_column = true\n";

struct OutcomeCase {
  const char* name;
  std::string ini;
  std::vector<std::string> lines;  // after "loading setting file ..."
  std::optional<int> exitStatus;
};

TEST(LoadConfig, MessagesAndExitStatuses) {
  const std::vector<OutcomeCase> cases = {
      {"empty file", "", {"dbtype not found"}, 0},
      {"no server section", "[x]\ndb = postgres\n", {"dbtype not found"}, 0},
      {"section Server", "[Server]\ndb = postgres\nconstr = x\n", {"dbtype not found"}, 0},
      {"keys before the first header", "db = postgres\nconstr = x\n[server]\nport = 1\n",
       {"dbtype not found"}, 0},
      {"empty db", "[server]\ndb =\nconstr = x\n", {"dbtype not found"}, 0},
      {"no constr", "[server]\ndb = postgres\n", {"Connection string is empty or not set"}, 0},
      {"constr of a comment only", "[server]\ndb = postgres\nconstr = ;x\n",
       {"Connection string is empty or not set"}, 0},
      {"no port",
       "[server]\ndb = postgres\nconstr = x\nlower_case_column = true\n",
       {"interface set to 0.0.0.0", "error reading port parsing \"\": invalid syntax\n"}, 9},
      {"octal-looking port", kRequired + "port = 08080\n",
       {"interface set to 0.0.0.0", "error reading port parsing \"08080\": invalid syntax\n"}, 9},
      {"port out of range", kRequired + "port = 9223372036854775808\n",
       {"interface set to 0.0.0.0",
        "error reading port parsing \"9223372036854775808\": value out of range\n"},
       9},
      {"no lower_case_column", "[server]\ndb = postgres\nconstr = x\nport = 1\n",
       {"interface set to 0.0.0.0",
        "error reading lower_case_column parsing \"\": invalid syntax\n"},
       9},
      {"lower_case_column yes please", kRequired + "lower_case_column = yes please\n",
       {"interface set to 0.0.0.0",
        "error reading lower_case_column parsing \"yes please\": invalid syntax\n"},
       9},
      {"required keys only", kRequired,
       {"interface set to 0.0.0.0", "max_rows not set, set default to 0"}, std::nullopt},
      {"interface and max_rows set", kRequired + "interface = 127.0.0.1\nmax_rows = 100\n", {},
       std::nullopt},
      {"empty interface", kRequired + "interface =\nmax_rows = 1\n", {"interface set to 0.0.0.0"},
       std::nullopt},
      {"max_rows ten", kRequired + "interface = ::1\nmax_rows = ten\n",
       {"max_rows not set, set default to 0"}, std::nullopt},
      {"verbose 2 is silent", kRequired + "interface = a\nmax_rows = 1\nverbose = 2\n", {},
       std::nullopt},
      {"bad max_request_bytes", kRequired + "interface = a\nmax_rows = 1\nmax_request_bytes = 1MB\n",
       {"max_request_bytes malformed, set default to 67108864"}, std::nullopt},
      {"negative max_request_bytes", kRequired + "interface = a\nmax_rows = 1\nmax_request_bytes = -1\n",
       {"max_request_bytes malformed, set default to 67108864"}, std::nullopt},
      {"shutdown_timeout in words", kRequired + "interface = a\nmax_rows = 1\nshutdown_timeout = 10s\n",
       {"shutdown_timeout malformed, set default to 10"}, std::nullopt},
      {"negative shutdown_timeout", kRequired + "interface = a\nmax_rows = 1\nshutdown_timeout = -1\n",
       {"shutdown_timeout malformed, set default to 10"}, std::nullopt},
      {"shutdown_timeout over an hour", kRequired + "interface = a\nmax_rows = 1\nshutdown_timeout = 3601\n",
       {"shutdown_timeout malformed, set default to 10"}, std::nullopt},
      {"verbose with certs",
       "[server]\ndb = postgres\nconstr = `host=db1 password=s3cret dbname=app`\nport = 0x1F90\n"
       "lower_case_column = no\nverbose = on\ninterface = 127.0.0.1\nmax_rows = 5\n"
       "[ssl]\ncertFile = /etc/q/cert.pem\nkeyFile = /etc/q/key.pem\n",
       {"read config db=postgres connStr=host=db1 password=**** dbname=app port=8080\n",
        "certs /etc/q/cert.pem, /etc/q/key.pem\n"},
       std::nullopt},
      {"verbose without certs",
       kRequired + "verbose = true\ninterface = a\nmax_rows = 1\n[ssl]\nkeyFile = /k.pem\n",
       {"read config db=postgres connStr=host=db1 port=8080\n"}, std::nullopt},
      {"admin credentials are never shown",
       kRequired + "verbose = true\ninterface = a\nmax_rows = 1\n[admin]\nuid = ops\npwd = `Adm1n-pw`\n"
                   "show_statements = sometimes\n",
       {"show_statements malformed, set default to false", "read config db=postgres connStr=host=db1 port=8080\n"},
       std::nullopt},
      {"verbose line comes after the max_rows line",
       "[server]\ndb = mysql\nconstr = `app:pw@tcp(h:3306)/app`\nport = 1\n"
       "lower_case_column = 1\nverbose = YES\n",
       {"interface set to 0.0.0.0", "max_rows not set, set default to 0",
        "read config db=mysql connStr=app:****@tcp(h:3306)/app port=1\n"},
       std::nullopt},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    std::string path = dir.Write("q.ini", c.ini);
    ConfigOutcome out = LoadConfig(path);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines[0], "loading setting file " + path + "\n");
    std::vector<std::string> rest(out.lines.begin() + 1, out.lines.end());
    EXPECT_EQ(rest, c.lines);
    EXPECT_EQ(out.exitStatus, c.exitStatus);
  }
}

TEST(LoadConfig, FileThatCannotBeLoaded) {
  testing::ScratchDir dir;
  std::string missing = dir.File("none.ini");
  ConfigOutcome out = LoadConfig(missing);
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "loading setting file " + missing + "\n",
                           "error reading config " + missing + " open " + missing +
                               ": No such file or directory"}));
  EXPECT_EQ(out.exitStatus, 0);

  std::string bad = dir.Write("bad.ini", "[server]\ndb = x\nport 8080\n");
  out = LoadConfig(bad);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1],
            "error reading config " + bad + " key-value delimiter not found: port 8080\n");
  EXPECT_EQ(out.exitStatus, 0);
}

TEST(LoadConfig, EverySetting) {
  testing::ScratchDir dir;
  std::string path = dir.Write("q.ini",
                               "host = db1\n"
                               "[server]\n"
                               "db = sqlserver\n"
                               "constr = `server=%(host)s;user id=sa;password=x;database=app`\n"
                               "interface = [::1]\n"
                               "logfile = /var/log/q.log\n"
                               "port = 8_080\n"
                               "lower_case_column = Yes\n"
                               "verbose = off\n"
                               "max_rows = -1\n"
                               "auth_table_name = users ; the login table\n"
                               "max_request_bytes = 0\n"
                               "shutdown_timeout = 0x1E\n"
                               "[basic_auth]\n"
                               "uid = \"admin\"\n"
                               "pwd = 'p w'\n"
                               "[admin]\n"
                               "uid = ops\n"
                               "pwd = `a;b`\n"
                               "show_statements = yes\n"
                               "[ssl]\n"
                               "certFile = /c.pem\n"
                               "[server]\n"
                               "port = 010\n");
  ConfigOutcome out = LoadConfig(path);
  ASSERT_FALSE(out.exitStatus);
  EXPECT_EQ(out.lines.size(), 1u);  // nothing to report
  const Settings& s = out.settings;
  EXPECT_EQ(s.DBType, "sqlserver");
  EXPECT_EQ(s.ConnStr, "server=db1;user id=sa;password=x;database=app");
  EXPECT_EQ(s.If, "[::1]");
  EXPECT_EQ(s.Logfile, "/var/log/q.log");
  EXPECT_EQ(s.Port, 8);  // the later header's value
  EXPECT_TRUE(s.LowerCaseCol);
  EXPECT_FALSE(s.Verbose);
  EXPECT_EQ(s.MaxRows, -1);
  EXPECT_EQ(s.AuthTableName, "users");
  EXPECT_EQ(s.MaxRequestBytes, 0);
  EXPECT_EQ(s.ShutdownTimeout, 30);
  EXPECT_EQ(s.BasicAuthID, "admin");
  EXPECT_EQ(s.BasicAuthPw, "p w");
  EXPECT_EQ(s.AdminID, "ops");
  EXPECT_EQ(s.AdminPw, "a;b");
  EXPECT_TRUE(s.AdminShowStatements);
  EXPECT_EQ(out.certs.certFile, "/c.pem");
  EXPECT_EQ(out.certs.keyFile, "");
}

TEST(LoadConfig, DefaultsOfOptionalKeys) {
  testing::ScratchDir dir;
  ConfigOutcome out = LoadConfig(dir.Write("q.ini", kRequired + "verbose = maybe\nmax_rows = 7\n"));
  ASSERT_FALSE(out.exitStatus);
  const Settings& s = out.settings;
  EXPECT_EQ(s.If, "0.0.0.0");
  EXPECT_EQ(s.Logfile, "");
  EXPECT_FALSE(s.Verbose);
  EXPECT_EQ(s.MaxRows, 7);
  EXPECT_EQ(s.BasicAuthID, "");
  EXPECT_EQ(s.AdminID, "");
  EXPECT_FALSE(s.AdminShowStatements);
  EXPECT_EQ(s.AuthTableName, "");
  EXPECT_EQ(s.MaxRequestBytes, 64 * 1024 * 1024);
  EXPECT_EQ(s.ShutdownTimeout, 10);
  EXPECT_EQ(out.certs.certFile, "");
}

// The listener's limits and the login throttle's: each read as given (0 turning it off), its
// default when missing, and its default with a warning when malformed or
// out of its range.
TEST(LoadConfig, ListenerLimits) {
  using Field = int64_t Settings::*;
  struct Case {
    const char* key;
    Field field;
    int64_t byDefault;
    std::vector<std::pair<std::string, int64_t>> accepted;  // value text -> setting
    std::vector<std::string> refused;
    std::string defaultShown;  // in the warning
  };
  const Case cases[] = {
      {"header_timeout", &Settings::HeaderTimeout, 30, {{"0", 0}, {"5", 5}}, {"-1", "5s", "2147483649"}, "30"},
      {"body_timeout", &Settings::BodyTimeout, 30, {{"0", 0}, {"600", 600}}, {"1.5", "-2"}, "30"},
      {"keepalive_timeout", &Settings::KeepAliveTimeout, 120, {{"0", 0}, {"75", 75}}, {"forever"}, "120"},
      {"tls_handshake_timeout", &Settings::TlsHandshakeTimeout, 10, {{"0", 0}, {"3", 3}}, {"-10"}, "10"},
      {"write_timeout", &Settings::WriteTimeout, 60, {{"0", 0}, {"1_000", 1000}}, {"x"}, "60"},
      {"max_connections", &Settings::MaxConnections, -1, {{"0", 0}, {"5000", 5000}}, {"-1", "lots"},
       "half the open-file limit"},
      {"http2_max_streams", &Settings::Http2MaxStreams, 100, {{"1", 1}, {"250", 250}}, {"0", "-5"}, "100"},
      {"http2_body_budget", &Settings::Http2BodyBudget, 64 * 1024 * 1024, {{"0", 0}, {"1048576", 1048576}},
       {"1MB"}, "67108864"},
      {"login_throttle_failures", &Settings::LoginThrottleFailures, 20, {{"0", 0}, {"5", 5}}, {"-1", "1000001"},
       "20"},
      {"login_throttle_window", &Settings::LoginThrottleWindow, 60, {{"0", 0}, {"600", 600}}, {"86401", "1m"}, "60"},
      {"login_throttle_max_delay", &Settings::LoginThrottleMaxDelay, 5, {{"0", 0}, {"30", 30}}, {"301", "0.5"},
       "5"},
  };
  const std::string base = kRequired + "interface = a\nmax_rows = 1\n";
  testing::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ConfigOutcome missing = LoadConfig(dir.Write("q.ini", base));
    EXPECT_EQ(missing.settings.*c.field, c.byDefault);
    for (const auto& [text, value] : c.accepted) {
      ConfigOutcome out = LoadConfig(dir.Write("q.ini", base + c.key + " = " + text + "\n"));
      EXPECT_EQ(out.settings.*c.field, value) << text;
      EXPECT_EQ(out.lines.size(), 1u) << text << ": " << out.lines.back();
    }
    for (const std::string& text : c.refused) {
      ConfigOutcome out = LoadConfig(dir.Write("q.ini", base + c.key + " = " + text + "\n"));
      EXPECT_FALSE(out.exitStatus) << text;
      EXPECT_EQ(out.settings.*c.field, c.byDefault) << text;
      EXPECT_EQ(out.lines.back(), std::string(c.key) + " malformed, set default to " + c.defaultShown) << text;
    }
  }
}

TEST(LoadConfig, CrLfAndByteOrderMarkReadTheSame) {
  const std::string plain = kRequired + "verbose = 1\nmax_rows = 3\n[basic_auth]\nuid = u\n";
  std::string crlf;
  for (char c : plain) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  testing::ScratchDir dir;
  ConfigOutcome want = LoadConfig(dir.Write("plain.ini", plain));
  for (const std::string& variant : {crlf, "\xEF\xBB\xBF" + plain, "\xEF\xBB\xBF" + crlf}) {
    ConfigOutcome got = LoadConfig(dir.Write("variant.ini", variant));
    EXPECT_EQ(got.exitStatus, want.exitStatus);
    EXPECT_EQ(std::vector<std::string>(got.lines.begin() + 1, got.lines.end()),
              std::vector<std::string>(want.lines.begin() + 1, want.lines.end()));
    EXPECT_EQ(got.settings.ConnStr, want.settings.ConnStr);
    EXPECT_EQ(got.settings.Port, want.settings.Port);
    EXPECT_EQ(got.settings.Verbose, want.settings.Verbose);
    EXPECT_EQ(got.settings.MaxRows, want.settings.MaxRows);
    EXPECT_EQ(got.settings.BasicAuthID, want.settings.BasicAuthID);
  }
}

}  // namespace
}  // namespace quorvel::config
