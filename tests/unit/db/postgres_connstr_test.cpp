// The PostgreSQL connection-string check: libpq's verdict, and the values
// libpq reads only when it connects, told without quoting the string.
#include "db/driver/postgres_connstr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/driver/driver.hpp"

namespace quorvel::db::driver {
namespace {

TEST(CheckPostgresConnStr, RefusalsNameTheProblemAndQuoteNothing) {
  struct Case {
    std::string connStr;
    std::string says;    // part of the error text; empty: accepted
    std::string secret;  // what must not appear in it
  } cases[] = {
      {"host=db1 password=open sesame", "not followed by \"=\"", "sesame"},
      {"host=db1 password='open sesame", "no closing quote", "sesame"},
      {"host=db1 passwort=opensesame", "keyword that the client library does not know", "passwort"},
      {"postgresql://app:open/sesame@db1/app", "port", "sesame"},
      {"postgresql://app:open@sesame@db1/app", "host name holds \"@\"", "sesame"},
      {"postgresql://app@db1/app?password=open=sesame", "second \"=\"", "sesame"},
      {"postgresql://app@db1/app?password", "has no \"=\"", "password"},
      {"postgresql://app@db1/app?passwort=opensesame", "does not know", "opensesame"},
      {"postgresql://app:open%zzsesame@db1/app", "two hexadecimal digits", "sesame"},
      {"postgresql://app:open%00sesame@db1/app", "NUL", "sesame"},
      {"postgresql://[::1/app", "\"]\"", ""},
      {"postgresql://app:pw@[]/app", "IPv6 address in the URI is empty", ""},
      {"host=db1 port=54x32", "port is not a number", "54x32"},
      {"host=db1 port=5432,99999", "port is not a number", "99999"},
      {"host=db1 sslmode=sesame", "sslmode", "sesame"},
      {"host=db1 gssencmode=sesame", "gssencmode", "sesame"},
      {"host=db1 target_session_attrs=sesame", "target_session_attrs", "sesame"},
      {"host=db1 connect_timeout=sesame", "connect_timeout", "sesame"},
      {"host=db1 ssl_min_protocol_version=sesame", "ssl_min_protocol_version", "sesame"},
      {std::string("host=db1 password=open") + '\0' + "sesame", "NUL", "sesame"},
      // Accepted: libpq reads them, though nothing listens there.
      {"host=db1 port=5432 user=app password='open sesame' dbname=app", "", ""},
      {"host=db1 password=open\\ sesame connect_timeout=' 5 '", "", ""},
      {"host=db1,db2 port=5432, sslmode=verify-full", "", ""},
      {"host=/run/postgresql dbname=app", "", ""},
      {"postgresql://app:open%40sesame@db1:5432,db2/app?sslmode=require&connect_timeout=3", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connStr);
    Status status = CheckPostgresConnStr(c.connStr);
    // The driver refuses the same strings with the same texts.
    auto driver = MakePostgresDriver(c.connStr);
    if (c.says.empty()) {
      EXPECT_TRUE(status.ok()) << status.message();
      EXPECT_TRUE(driver.ok());
      continue;
    }
    ASSERT_FALSE(status.ok());
    const std::string& message = status.message();
    EXPECT_EQ(message.rfind("postgres: the connection string cannot be parsed by the PostgreSQL client library: ", 0),
              0u)
        << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    if (!c.secret.empty()) {
      EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    }
    ASSERT_FALSE(driver.ok());
    EXPECT_EQ(driver.status().message(), message);
  }
}

}  // namespace
}  // namespace quorvel::db::driver
