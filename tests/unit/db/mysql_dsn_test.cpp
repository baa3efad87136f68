// The mysql driver's connection strings: both forms parsed into their parts,
// and the malformed ones rejected with a clear error that never shows the
// password.
#include "db/driver/mysql_dsn.hpp"

#include <gtest/gtest.h>

#include "db/driver/driver.hpp"

namespace quorvel::db::driver {
namespace {

using Protocol = MysqlDsn::Protocol;
using Tls = MysqlDsn::Tls;
using Vars = std::vector<std::pair<std::string, std::string>>;

struct Expected {
  std::string user, password;
  Protocol protocol = Protocol::kTcp;
  std::string host = "127.0.0.1";
  uint16_t port = 3306;
  std::string socket, database;
  std::string charset = "utf8mb4";
  unsigned connectTimeout = 0, readTimeout = 0, writeTimeout = 0;
  Tls tls = Tls::kOff;
  bool multiStatements = false;
  Vars vars;
};

struct ValidCase {
  const char* dsn;
  Expected want;
};

Expected With(auto&& change) {
  Expected e;
  change(e);
  return e;
}

TEST(MysqlDsn, ParsesBothForms) {
  const ValidCase cases[] = {
      {"/", {}},
      {"/quorvel", With([](Expected& e) { e.database = "quorvel"; })},
      {"user:pass@tcp(db.example:5555)/shop",
       With([](Expected& e) {
         e.user = "user", e.password = "pass", e.host = "db.example", e.port = 5555;
         e.database = "shop";
       })},
      {"user@/db", With([](Expected& e) { e.user = "user", e.database = "db"; })},
      {"user:@tcp(h)/db", With([](Expected& e) { e.user = "user", e.host = "h", e.database = "db"; })},
      {"tcp/db", With([](Expected& e) { e.database = "db"; })},
      {"tcp()/db", With([](Expected& e) { e.database = "db"; })},
      // The password keeps '@', ':', '/', '?' and '(': the last '@' that
      // leaves a well-formed rest separates it.
      {"u:p@ss:w/o?rd(@tcp(127.0.0.1:3307)/db",
       With([](Expected& e) {
         e.user = "u", e.password = "p@ss:w/o?rd(", e.port = 3307, e.database = "db";
       })},
      {"u:p@/db?note=a@b", With([](Expected& e) {
         e.user = "u", e.password = "p", e.database = "db", e.vars = {{"note", "a@b"}};
       })},
      {"u:p@/db?note=x@y/z", With([](Expected& e) {
         e.user = "u", e.password = "p", e.database = "db", e.vars = {{"note", "x@y/z"}};
       })},
      {"tcp([::1]:3307)/db", With([](Expected& e) { e.host = "::1", e.port = 3307, e.database = "db"; })},
      {"tcp([fe80::2])/db", With([](Expected& e) { e.host = "fe80::2", e.database = "db"; })},
      {"tcp(::1)/db", With([](Expected& e) { e.host = "::1", e.database = "db"; })},
      {"root@unix(/run/mysqld/mysqld.sock)/db",
       With([](Expected& e) {
         e.user = "root", e.protocol = Protocol::kUnix, e.host = "localhost";
         e.socket = "/run/mysqld/mysqld.sock", e.database = "db";
       })},
      {"unix/db", With([](Expected& e) {
         e.protocol = Protocol::kUnix, e.host = "localhost", e.database = "db";
       })},
      {"/my%20db%2Fx", With([](Expected& e) { e.database = "my db/x"; })},
      // Parameters: the known ones (names in any case), the rest session
      // variables in order with percent-decoded values ('+' stays).
      {"/db?charset=latin1&timeout=1m30s&readTimeout=2s&WRITETIMEOUT=250ms&tls=skip-verify"
       "&multiStatements=true",
       With([](Expected& e) {
         e.database = "db", e.charset = "latin1", e.connectTimeout = 90, e.readTimeout = 2;
         e.writeTimeout = 1, e.tls = Tls::kSkipVerify, e.multiStatements = true;
       })},
      {"/db?tls=true&multistatements=0", With([](Expected& e) { e.database = "db", e.tls = Tls::kVerify; })},
      {"/db?ssl=true&tls=false&", With([](Expected& e) { e.database = "db"; })},
      {"/db?time_zone=%27Europe%2FParis%27&&sql_mode=ANSI&time_zone=+01:00&x=",
       With([](Expected& e) {
         e.database = "db";
         e.vars = {{"time_zone", "'Europe/Paris'"}, {"sql_mode", "ANSI"}, {"time_zone", "+01:00"},
                   {"x", ""}};
       })},
      // The URL form: user and password percent-decoded.
      {"mysql://u%40corp:p%3Aw%2F%40rd@db.example:3310/shop?charset=latin1&lock_wait_timeout=5",
       With([](Expected& e) {
         e.user = "u@corp", e.password = "p:w/@rd", e.host = "db.example", e.port = 3310;
         e.database = "shop", e.charset = "latin1", e.vars = {{"lock_wait_timeout", "5"}};
       })},
      {"MySQL://u:p@[::1]:3307/db", With([](Expected& e) {
         e.user = "u", e.password = "p", e.host = "::1", e.port = 3307, e.database = "db";
       })},
      {"mysql://dbhost", With([](Expected& e) { e.host = "dbhost"; })},
      {"mysql://u@/db", With([](Expected& e) { e.user = "u", e.database = "db"; })},
      {"mysql://u:p@h/?timeout=3", With([](Expected& e) {
         e.user = "u", e.password = "p", e.host = "h", e.connectTimeout = 3;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto parsed = ParseMysqlDsn(c.dsn);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    const MysqlDsn& d = parsed.value();
    const Expected& w = c.want;
    EXPECT_EQ(d.user, w.user);
    EXPECT_EQ(d.password, w.password);
    EXPECT_EQ(d.protocol, w.protocol);
    EXPECT_EQ(d.host, w.host);
    if (w.protocol == Protocol::kTcp) {
      EXPECT_EQ(d.port, w.port);
    }
    EXPECT_EQ(d.socket, w.socket);
    EXPECT_EQ(d.database, w.database);
    EXPECT_EQ(d.charset, w.charset);
    EXPECT_EQ(d.connectTimeoutSeconds, w.connectTimeout);
    EXPECT_EQ(d.readTimeoutSeconds, w.readTimeout);
    EXPECT_EQ(d.writeTimeoutSeconds, w.writeTimeout);
    EXPECT_EQ(d.tls, w.tls);
    EXPECT_EQ(d.multiStatements, w.multiStatements);
    EXPECT_EQ(d.sessionVariables, w.vars);
  }
}

TEST(MysqlDsn, RejectsMalformedWithoutShowingThePassword) {
  struct Case {
    const char* dsn;
    const char* mentions;  // a part of the error text
  };
  const Case cases[] = {
      {"", "expected"},
      {"quorvel:secret@tcp(127.0.0.1:3306)", "expected"},
      {"quorvel:secret@127.0.0.1:3306/db", "expected"},
      {"quorvel:secret@tcp(127.0.0.1:3306/db", "expected"},
      {"quorvel:secret@udp(127.0.0.1:3306)/db", "unknown protocol"},
      {"quorvel:secret@(127.0.0.1:3306)/db", "needs a protocol"},
      {"quorvel:secret@tcp(127.0.0.1:99999)/db", "out of range"},
      {"quorvel:secret@tcp(127.0.0.1:0)/db", "out of range"},
      {"quorvel:secret@tcp(127.0.0.1:x1)/db", "bad port"},
      {"quorvel:secret@tcp(127.0.0.1:)/db", "empty port"},
      {"quorvel:secret@tcp(:3306)/db", "empty host"},
      {"quorvel:secret@tcp([::1)/db", "unclosed '['"},
      {"quorvel:secret@tcp([::1]x)/db", "after ']'"},
      {"quorvel:secret@tcp(h)/a/b", "expected"},
      {"quorvel:secret@/db%zz", "percent-encoding in the database name"},
      {"quorvel:secret@/db?charset=klingon", "unknown charset"},
      {"quorvel:secret@/db?timeout=5x", "timeout"},
      {"quorvel:secret@/db?timeout=-1s", "timeout"},
      {"quorvel:secret@/db?timeout=1m5", "timeout"},
      {"quorvel:secret@/db?readTimeout=", "readTimeout"},
      {"quorvel:secret@/db?tls=maybe", "skip-verify"},
      {"quorvel:secret@/db?multiStatements=yes", "true or false"},
      {"quorvel:secret@/db?autocommit", "lacks name=value"},
      {"quorvel:secret@/db?=1", "lacks name=value"},
      {"quorvel:secret@/db?time_zone=%2", "percent-encoding in the value of parameter 1"},
      {"quorvel:secret@/db?a;DROP=1", "not a variable name"},
      {"quorvel:secret@/db?@@x=1", "not a variable name"},
      {"postgres://quorvel:secret@h/db", "unknown URL scheme"},
      {"mysql://quorvel:secret@h:0/db", "out of range"},
      {"mysql://quorvel:secret@h/a/b", "'/'"},
      {"mysql://quorvel:sec%zzret@h/db", "percent-encoding in the password"},
      {"mysql://quorvel:secret@h/db#frag", "fragment"},
      {"mysql://quorvel:secret@h/db?tls=sometimes", "skip-verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto parsed = ParseMysqlDsn(c.dsn);
    ASSERT_FALSE(parsed.ok());
    const std::string& message = parsed.status().message();
    EXPECT_EQ(message.rfind("mysql: invalid connection string: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("sec%zz"), std::string::npos) << message;
  }
}

TEST(MysqlDsn, DriverRefusesAnUnparsableStringWithoutConnecting) {
  // Port 1 on loopback would refuse a connection; the parse fails first.
  auto driver = MakeDriver("mysql", "quorvel:secret@tcp(127.0.0.1:1)/db?tls=maybe");
  ASSERT_FALSE(driver.ok());
  EXPECT_NE(driver.status().message().find("invalid connection string"), std::string::npos);

  auto good = MakeDriver("mysql", "quorvel:secret@tcp(127.0.0.1:1)/db");
  ASSERT_TRUE(good.ok()) << good.status().message();
  EXPECT_EQ(good.value()->Placeholder(1), "?");
  EXPECT_EQ(good.value()->Placeholder(2), "?");
}

TEST(MysqlDsn, Timeouts) {
  struct Case {
    const char* text;
    unsigned seconds;
  };
  const Case good[] = {{"5", 5},     {"0", 0},      {"2.5", 3},   {"5s", 5},       {"500ms", 1},
                       {"1m30s", 90}, {"1h", 3600},  {"1.5h", 5400}, {"90000000ns", 1},
                       {"1500us", 1}, {"0s", 0},     {"2m0.5s", 121}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto s = ParseMysqlTimeoutSeconds(c.text);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(s.value(), c.seconds);
  }
  for (const char* bad : {"", "s", "5x", "-5s", "1..5s", "1m5", "1e3s", "1000000000h", " 5s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMysqlTimeoutSeconds(bad).ok());
  }
}

}  // namespace
}  // namespace quorvel::db::driver
