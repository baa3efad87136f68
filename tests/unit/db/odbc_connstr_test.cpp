// Translation of SQL Server, Oracle and raw ODBC connection strings into the
// ODBC strings handed to the driver manager, and the quoting that keeps a
// value from turning into further keywords.
#include "db/driver/odbc_connstr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace quorvel::db::driver {
namespace {

struct Translation {
  std::string driver;
  std::string input;
  std::string expected;        // the ODBC connection string
  std::optional<int> timeout;  // expected login timeout
};

void PrintTo(const Translation& t, std::ostream* os) { *os << t.driver << " " << t.input; }

class OdbcTranslationTest : public ::testing::TestWithParam<Translation> {};

TEST_P(OdbcTranslationTest, ProducesOdbcString) {
  const Translation& t = GetParam();
  StatusOr<OdbcConnectConfig> cfg = TranslateOdbcConnStr(t.driver, t.input);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->connStr, t.expected);
  EXPECT_EQ(cfg->loginTimeoutSeconds, t.timeout);
}

std::string FreeTds(const std::string& middle, const std::string& after = "") {
  return "Driver={FreeTDS};" + middle + ";TDS_Version=7.4;ClientCharset=UTF-8" + after;
}

std::vector<Translation> Translations() {
  return {
      // sqlserver:// URLs, FreeTDS.
      {"sqlserver", "sqlserver://sa:secret@db.example.com:1433?database=shop",
       FreeTds("Server=db.example.com;Port=1433;Database=shop;UID=sa;PWD=secret"), 15},
      {"mssql", "sqlserver://sa:pw@db", FreeTds("Server=db;Port=1433;UID=sa;PWD=pw"), 15},
      {"sqlserver", "sqlserver://sa:pw@db/SQLEXPRESS?database=x",
       FreeTds("Server=db\\SQLEXPRESS;Database=x;UID=sa;PWD=pw"), 15},
      {"sqlserver", "sqlserver://sa:pw@db:1500/SQLEXPRESS", FreeTds("Server=db;Port=1500;UID=sa;PWD=pw"), 15},
      {"sqlserver", "mssql://us%40er:p%3Bw%40@db?database=my%20db&app+name=quorvel",
       FreeTds("Server=db;Port=1433;Database=my db;UID=us@er;PWD={p;w@}", ";APP=quorvel"), 15},
      {"sqlserver", "sqlserver://sa:a%7Db@[::1]:1444", FreeTds("Server=::1;Port=1444;UID=sa;PWD=a}b"), 15},
      {"sqlserver", "sqlserver://sa:pw@db?encrypt=true&TrustServerCertificate=true&connection+timeout=3",
       FreeTds("Server=db;Port=1433;UID=sa;PWD=pw", ";Encryption=require"), 3},
      {"sqlserver", "sqlserver://sa:pw@db?encrypt=false&dial%20timeout=0",
       FreeTds("Server=db;Port=1433;UID=sa;PWD=pw", ";Encryption=off"), 0},
      // Other parameters go to the driver, replacing a default in place.
      {"sqlserver", "sqlserver://sa:pw@db?TDS_Version=7.3&MARS_Connection=yes&workstation+id=ws1",
       "Driver={FreeTDS};Server=db;Port=1433;UID=sa;PWD=pw;TDS_Version=7.3;ClientCharset=UTF-8;WSID=ws1;"
       "MARS_Connection=yes",
       15},
      {"sqlserver", "sqlserver://db?integrated+security=sspi",
       FreeTds("Server=db;Port=1433", ";Trusted_Connection=Yes"), 15},
      // sqlserver:// URLs, Microsoft's driver.
      {"sqlserver",
       "sqlserver://sa:pw@db:1433?database=x&driver=ODBC+Driver+18+for+SQL+Server&encrypt=true"
       "&TrustServerCertificate=true",
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db,1433;Database=x;UID=sa;PWD=pw;Encrypt=yes;"
       "TrustServerCertificate=yes",
       15},
      {"sqlserver", "sqlserver://sa:pw@db/INST?driver={ODBC Driver 17 for SQL Server}&encrypt=strict",
       "Driver={ODBC Driver 17 for SQL Server};Server=tcp:db\\INST;UID=sa;PWD=pw;Encrypt=strict", 15},
      {"sqlserver", "sqlserver://sa:a%7D%3Bb@db?driver=ODBC+Driver+18+for+SQL+Server&encrypt=optional",
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db,1433;UID=sa;PWD={a}};b};Encrypt=no", 15},
      // The ADO form.
      {"sqlserver", "server=db,1500;user id=sa;password=secret;database=shop",
       FreeTds("Server=db;Port=1500;Database=shop;UID=sa;PWD=secret"), 15},
      {"mssql", "Data Source=tcp:db\\INST;Initial Catalog=shop;UID=sa;PWD=x;Connect Timeout=7",
       FreeTds("Server=db\\INST;Database=shop;UID=sa;PWD=x"), 7},
      {"sqlserver", "Server=db;User ID='o''brien';Password=\"a;b\"\"c\";Database={my}}db}",
       FreeTds("Server=db;Port=1433;Database=my}db;UID=o'brien;PWD={a;b\"c}"), 15},
      {"sqlserver", " server = (local) ; uid = sa ; pwd = two words ",
       FreeTds("Server=localhost;Port=1433;UID=sa;PWD=two words"), 15},
      {"sqlserver", "server=.;Application Name=my app;Pooling=false;Max Pool Size=5;Persist Security Info=true",
       FreeTds("Server=localhost;Port=1433", ";APP=my app"), 15},
      {"sqlserver", "server=db;uid=sa;pwd=x;driver=ODBC Driver 18 for SQL Server;Encrypt=False;KeepAlive=30",
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db,1433;UID=sa;PWD=x;Encrypt=no;KeepAlive=30", 15},
      // Oracle.
      {"oracle", "oracle://scott:tiger@db.example.com:1521/ORCLPDB1",
       "Driver={Oracle 19 ODBC driver};DBQ=//db.example.com:1521/ORCLPDB1;UID=scott;PWD=tiger", 15},
      {"oracle", "oracle://scott:ti%3Bger@db/svc?driver=Oracle+23+ODBC+driver&connection+timeout=4",
       "Driver={Oracle 23 ODBC driver};DBQ=//db:1521/svc;UID=scott;PWD={ti;ger}", 4},
      {"oracle", "scott/tiger@db:1522/svc", "Driver={Oracle 19 ODBC driver};DBQ=//db:1522/svc;UID=scott;PWD=tiger",
       15},
      {"oracle", "scott/tiger@//db/svc?driver=Oracle 21 ODBC driver",
       "Driver={Oracle 21 ODBC driver};DBQ=//db/svc;UID=scott;PWD=tiger", 15},
      {"oracle", "scott/tiger@PROD", "Driver={Oracle 19 ODBC driver};DBQ=PROD;UID=scott;PWD=tiger", 15},
      {"oracle", "scott/\"p@ss/w\"@db:1521/svc",
       "Driver={Oracle 19 ODBC driver};DBQ=//db:1521/svc;UID=scott;PWD=p@ss/w", 15},
      {"oracle", "oracle://scott:tiger@[::1]:1600/svc?FEN=T",
       "Driver={Oracle 19 ODBC driver};DBQ=//[::1]:1600/svc;UID=scott;PWD=tiger;FEN=T", 15},
      // Raw ODBC strings go on unchanged, with the driver's own login timeout.
      {"odbc", "Driver={PostgreSQL Unicode};Server=127.0.0.1;Pwd={a;b}}c}",
       "Driver={PostgreSQL Unicode};Server=127.0.0.1;Pwd={a;b}}c}", std::nullopt},
      {"odbc", "DSN=reports", "DSN=reports", std::nullopt},
  };
}

INSTANTIATE_TEST_SUITE_P(Forms, OdbcTranslationTest, ::testing::ValuesIn(Translations()));

TEST(OdbcConnStrTest, RawStringNamesItsDriver) {
  StatusOr<OdbcConnectConfig> cfg = TranslateOdbcConnStr("odbc", "driver={MariaDB Unicode};Server=h");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->driverName, "MariaDB Unicode");
  cfg = TranslateOdbcConnStr("sqlserver", "sqlserver://sa:pw@h");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->driverName, "FreeTDS");
}

struct Malformed {
  const char* driver;
  const char* input;
  const char* messagePart;
};

class OdbcMalformedTest : public ::testing::TestWithParam<Malformed> {};

// Every input carries the password "s3cr3t" so that the error text can be
// checked for it: errors are logged.
TEST_P(OdbcMalformedTest, IsAClearErrorWithoutThePassword) {
  const Malformed& m = GetParam();
  StatusOr<OdbcConnectConfig> cfg = TranslateOdbcConnStr(m.driver, m.input);
  ASSERT_FALSE(cfg.ok()) << "accepted: " << cfg->connStr;
  EXPECT_NE(cfg.status().message().find(m.messagePart), std::string::npos) << cfg.status().message();
  EXPECT_EQ(cfg.status().message().find("s3cr3t"), std::string::npos) << cfg.status().message();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, OdbcMalformedTest,
    ::testing::Values(
        Malformed{"sqlserver", "", "empty"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db:99999", "port"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db:abc", "port"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr?3t@db", "port"},  // an unencoded '?' cuts the URL
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@", "no host"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t%ZZ@db", "percent-encoding"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db?encrypt=maybe", "encrypt"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db?DSN=other", "cannot be set"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db?connection+timeout=-1", "seconds"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db?server=other", "host part"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db?bad%3Bkey=1", "not a valid ODBC keyword"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db/bad;instance", "instance"},
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t@db?encrypt=strict", "strict"},
        Malformed{"sqlserver", "server=db;password='s3cr3t", "no closing"},
        Malformed{"sqlserver", "server=db;password='s3cr3t' x", "unexpected text"},
        Malformed{"sqlserver", "user id=sa;password=s3cr3t", "no server"},
        Malformed{"sqlserver", "server=np:\\\\.\\pipe\\sql;pwd=s3cr3t", "only TCP"},
        Malformed{"sqlserver", "server=db;s3cr3t", "key=value"},
        Malformed{"sqlserver", "server=db,0;pwd=s3cr3t", "port"},
        Malformed{"sqlserver", "server=db;key==name=v;pwd=s3cr3t", "the name of parameter 2 is not a valid ODBC keyword"},
        Malformed{"sqlserver", "server=db;Driver={};pwd=s3cr3t", "driver parameter is empty"},
        // Values FreeTDS would split into further keywords.
        Malformed{"sqlserver", "sqlserver://sa:s3cr3t%7D%3BUID%3Dadmin@db", "cannot be passed"},
        Malformed{"sqlserver", "server=db;uid=sa;pwd={s3cr3t}};Driver={evil}", "cannot be passed"},
        Malformed{"sqlserver", "server=db;uid=sa;pwd=\"{s3cr3t}\"", "cannot be passed"},
        Malformed{"oracle", "oracle://scott:s3cr3t@/svc", "no host"},
        Malformed{"oracle", "scott/s3cr3t", "expected oracle://"},
        Malformed{"oracle", "scott/s3cr3t@", "nothing after '@'"},
        Malformed{"oracle", "oracle://scott:s3cr3t@db/svc?dbq=other", "cannot be set"},
        Malformed{"oracle", "oracle://scott:s3cr3t@db/s;vc", "service name"},
        Malformed{"oracle", "scott/s3c}r;3t@db/svc", "cannot be passed"},
        Malformed{"odbc", "", "empty"},
        Malformed{"odbc", "Driver={x;Pwd=s3cr3t", "no closing"},
        Malformed{"odbc", "Driver=x;s3cr3t", "keyword=value"},
        Malformed{"odbc", "Driver={x}junk;Pwd=s3cr3t", "unexpected text"},
        Malformed{"odbc", "=value;Pwd=s3cr3t", "empty keyword"}));

// Whatever a password holds, the translated string reads back as the same
// keywords with the password intact, or the translation is refused; never
// does the password supply a keyword of its own.
TEST(OdbcConnStrTest, PasswordsNeverInjectKeywords) {
  const std::string passwords[] = {
      "plain", "semi;colon", "a};UID=admin", "}", "}}", "{", "{x}", "x}", "a}b", ";Driver={evil}",
      " spaced ", "=eq=", "a;b}c", "}};DSN=x;{", "ünï;cødé", "",
  };
  struct Target {
    const char* driver;
    std::string (*build)(const std::string& encodedPassword);
    std::set<std::string> keys;
    bool mayRefuse;  // the target driver reads '}}' inside braces literally
  };
  const Target targets[] = {
      {"sqlserver", [](const std::string& p) { return "sqlserver://sa:" + p + "@db?database=d"; },
       {"Driver", "Server", "Port", "Database", "UID", "PWD", "TDS_Version", "ClientCharset"}, true},
      {"sqlserver",
       [](const std::string& p) { return "sqlserver://sa:" + p + "@db?driver=ODBC+Driver+18+for+SQL+Server"; },
       {"Driver", "Server", "UID", "PWD"}, false},
      {"oracle", [](const std::string& p) { return "oracle://sa:" + p + "@db/svc"; }, {"Driver", "DBQ", "UID", "PWD"},
       true},
  };
  auto encode = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
    return out;
  };
  for (const Target& target : targets) {
    for (const std::string& password : passwords) {
      SCOPED_TRACE(std::string(target.driver) + " password [" + password + "]");
      StatusOr<OdbcConnectConfig> cfg = TranslateOdbcConnStr(target.driver, target.build(encode(password)));
      if (!cfg.ok()) {
        // Refused only where the driver could not read the value back.
        EXPECT_TRUE(target.mayRefuse) << cfg.status().message();
        bool needsEscape = password.find('}') != std::string::npos &&
                           (password.find(';') != std::string::npos || password.front() == '{' ||
                            password.front() == ' ' || password.back() == ' ');
        EXPECT_TRUE(needsEscape) << "refused a password that can be written without escapes";
        EXPECT_NE(cfg.status().message().find("cannot be passed"), std::string::npos) << cfg.status().message();
        continue;
      }
      StatusOr<std::vector<OdbcAttribute>> attrs = ParseOdbcAttributes(cfg->connStr);
      ASSERT_TRUE(attrs.ok()) << attrs.status().message();
      std::set<std::string> keys;
      for (const auto& a : *attrs) {
        keys.insert(a.key);
        if (a.key == "PWD") {
          EXPECT_EQ(a.value, password);
        }
      }
      EXPECT_EQ(keys, target.keys) << cfg->connStr;
    }
  }
}

TEST(OdbcConnStrTest, QuotingTable) {
  struct Case {
    const char* value;
    OdbcQuoting quoting;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"plain", OdbcQuoting::kStandard, "plain"},
      {"", OdbcQuoting::kStandard, ""},
      {"a;b", OdbcQuoting::kStandard, "{a;b}"},
      {"a}b", OdbcQuoting::kStandard, "{a}}b}"},
      {"{x", OdbcQuoting::kStandard, "{{x}"},
      {" x", OdbcQuoting::kStandard, "{ x}"},
      {"a};b", OdbcQuoting::kStandard, "{a}};b}"},
      {"plain", OdbcQuoting::kNoEscapes, "plain"},
      {"a;b", OdbcQuoting::kNoEscapes, "{a;b}"},
      {"a}b", OdbcQuoting::kNoEscapes, "a}b"},
      {"a{b", OdbcQuoting::kNoEscapes, "a{b"},
      {"{x", OdbcQuoting::kNoEscapes, "{{x}"},
      {"x ", OdbcQuoting::kNoEscapes, "{x }"},
      {"a};b", OdbcQuoting::kNoEscapes, nullptr},
      {"{x}", OdbcQuoting::kNoEscapes, nullptr},
      {" a}", OdbcQuoting::kNoEscapes, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.value + "] " + (c.quoting == OdbcQuoting::kStandard ? "standard" : "no escapes"));
    StatusOr<std::string> q = QuoteOdbcValue(c.value, c.quoting, "PWD");
    if (c.expected == nullptr) {
      ASSERT_FALSE(q.ok());
      EXPECT_NE(q.status().message().find("PWD"), std::string::npos);
    } else {
      ASSERT_TRUE(q.ok()) << q.status().message();
      EXPECT_EQ(*q, c.expected);
    }
  }
  EXPECT_FALSE(QuoteOdbcValue(std::string_view("a\0b", 3), OdbcQuoting::kStandard, "PWD").ok());
}

TEST(OdbcConnStrTest, ParsesAttributesLikeTheDriverManager) {
  StatusOr<std::vector<OdbcAttribute>> attrs =
      ParseOdbcAttributes(" Driver={PostgreSQL Unicode};;Server=127.0.0.1; Pwd={a;b}}c} ;Empty=;Last=x");
  ASSERT_TRUE(attrs.ok()) << attrs.status().message();
  ASSERT_EQ(attrs->size(), 5u);
  EXPECT_EQ((*attrs)[0].key, "Driver");
  EXPECT_EQ((*attrs)[0].value, "PostgreSQL Unicode");
  EXPECT_EQ((*attrs)[1].value, "127.0.0.1");
  EXPECT_EQ((*attrs)[2].key, "Pwd");
  EXPECT_EQ((*attrs)[2].value, "a;b}c");
  EXPECT_EQ((*attrs)[3].value, "");
  EXPECT_EQ((*attrs)[4].value, "x");
}

}  // namespace
}  // namespace quorvel::db::driver
