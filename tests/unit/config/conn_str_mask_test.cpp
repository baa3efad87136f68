// Masking the password of every connection-string form before it is logged.
#include "config/conn_str_mask.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::config {
namespace {

struct MaskCase {
  const char* dbType;
  const char* in;
  const char* want;
};

TEST(MaskConnStr, EveryForm) {
  const std::vector<MaskCase> cases = {
      // URLs
      {"postgres", "postgres://app:s3cret@db1:5432/app", "postgres://app:****@db1:5432/app"},
      {"postgres", "postgresql://app:s3cret@db1/app?sslmode=disable",
       "postgresql://app:****@db1/app?sslmode=disable"},
      {"postgres", "postgres://app@db1/app?password=s3cret&sslmode=require",
       "postgres://app@db1/app?password=****&sslmode=require"},
      {"postgres", "postgres://app:s3cret@db1/app?sslpassword=k#frag",
       "postgres://app:****@db1/app?sslpassword=****"},
      {"postgres", "postgres://db1/app", "postgres://db1/app"},
      {"postgres", "postgres://db1:5432/app?application_name=a@b",
       "postgres://db1:5432/app?application_name=a@b"},
      {"postgres", "postgres://app:a/b@c@db1/app", "postgres://app:****@db1/app"},
      {"postgres", "postgres://app:a?b@db1/app", "postgres://app:****@db1/app"},
      {"postgres", "postgres://app:p%40ss@db1/app", "postgres://app:****@db1/app"},
      {"postgres", "postgres://app@srv:pw@srv.example.com/db",
       "postgres://app@srv:****@srv.example.com/db"},
      {"mysql", "mysql://root:p@ss:w0rd@127.0.0.1:3306/test",
       "mysql://root:****@127.0.0.1:3306/test"},
      {"mysql", "mysql://root@127.0.0.1:3306/test", "mysql://root@127.0.0.1:3306/test"},
      // A password that starts with "//" makes the DSN look like a URL.
      {"mysql", "app://'8+@tcp(db1:3306)/app", "app:****@tcp(db1:3306)/app"},
      {"", "app://'8+@tcp(db1:3306)/app", "app:****@tcp(db1:3306)/app"},
      {"sqlserver", "sqlserver://sa:Secret!1@localhost:1433/SQLEXPRESS?database=app",
       "sqlserver://sa:****@localhost:1433/SQLEXPRESS?database=app"},
      {"mssql", "sqlserver://localhost:1433?database=app&user id=sa&password=x;y&encrypt=true",
       "sqlserver://localhost:1433?database=app&user id=sa&password=****&encrypt=true"},
      {"oracle", "oracle://scott:tiger@db1:1521/ORCLPDB1", "oracle://scott:****@db1:1521/ORCLPDB1"},
      // libpq key/value
      {"postgres", "host=db1 port=5432 user=app password=s3cret dbname=app",
       "host=db1 port=5432 user=app password=**** dbname=app"},
      {"postgres", "host=db1 password='s3 cr\\'et' dbname=app",
       "host=db1 password=**** dbname=app"},
      {"postgres", "password = s3cret host=db1", "password = **** host=db1"},
      {"postgres", "user=app PASSWORD=x sslpassword=y", "user=app PASSWORD=**** sslpassword=****"},
      {"postgres", "host=db1 password=a;b dbname=x", "host=db1 password=**** dbname=x"},
      {"postgres", "host=db1 dbname=app", "host=db1 dbname=app"},
      // ODBC and SQL Server key/value
      {"mssql", "server=db1,1433;user id=sa;password=Secret!1;database=app",
       "server=db1,1433;user id=sa;password=****;database=app"},
      {"odbc", "Driver={ODBC Driver 18 for SQL Server};Server=db1;UID=sa;PWD={a;b}}c};Database=app",
       "Driver={ODBC Driver 18 for SQL Server};Server=db1;UID=sa;PWD=****;Database=app"},
      {"odbc", "DSN=pg;UID=app;PWD=my secret;", "DSN=pg;UID=app;PWD=****;"},
      {"sqlserver", "Server=db1;Password=\"a;\"\"b\";Database=x", "Server=db1;Password=****;Database=x"},
      {"mssql", "Data Source=db1;Pwd=x", "Data Source=db1;Pwd=****"},
      {"odbc", "DSN=x;PWD={abc;Server=y", "DSN=x;PWD=****"},
      {"odbc", "DSN=x;PWD=;UID=a", "DSN=x;PWD=;UID=a"},
      // MySQL DSN
      {"mysql", "app:s3cret@tcp(127.0.0.1:3306)/app?parseTime=true",
       "app:****@tcp(127.0.0.1:3306)/app?parseTime=true"},
      {"mysql", "app:p@ss:w@rd@tcp(db1:3306)/app", "app:****@tcp(db1:3306)/app"},
      {"mysql", "app:p/w@tcp(db1)/app", "app:****@tcp(db1)/app"},
      {"mysql", "app:pw@unix(/run/mysqld/mysqld.sock)/app", "app:****@unix(/run/mysqld/mysqld.sock)/app"},
      {"mysql", "app:pw@/app", "app:****@/app"},
      {"mysql", "app@tcp(db1)/app", "app@tcp(db1)/app"},
      {"mysql", "/app", "/app"},
      // Oracle easy connect
      {"oracle", "scott/tiger@db1:1521/ORCLPDB1", "scott/****@db1:1521/ORCLPDB1"},
      {"oracle", "scott/ti@ger@db1:1521/ORCL", "scott/****@db1:1521/ORCL"},
      {"oracle", "scott/tiger@//db1:1521/ORCL", "scott/****@//db1:1521/ORCL"},
      {"oracle", "scott/tiger@tnsalias", "scott/****@tnsalias"},
      {"oracle", "scott/ti:ger@db1/ORCL", "scott/****@db1/ORCL"},
      // Forms that once let the password through.
      {"mysql", "app:p@ss/w@rd@tcp(db1:3306)/app", "app:****@tcp(db1:3306)/app"},
      {"mysql", "app:a/b@/app?charset=utf8mb4", "app:****@/app?charset=utf8mb4"},
      {"postgres", "postgres://app:pa#ss@db1/app", "postgres://app:****@db1/app"},
      {"postgres", "postgresql://app:pa?ss@db1:5432/app?sslmode=disable",
       "postgresql://app:****@db1:5432/app?sslmode=disable"},
      {"postgres", "postgres://db1/app?pass%77ord=s3cret&sslmode=require",
       "postgres://db1/app?pass%77ord=****&sslmode=require"},
      {"postgres", "host=db1 password=open\\ sesame dbname=app", "host=db1 password=**** dbname=app"},
      {"postgres", "host=db1 password\n=\ns3cret\ndbname=app", "host=db1 password\n=\n****\ndbname=app"},
      {"postgres", "host=db1\vpassword\v=\vs3cret", "host=db1\vpassword\v=\v****"},
      {"postgres", "host=db1 password='it\\'s' dbname=app", "host=db1 password=**** dbname=app"},
      // libpq refuses the blank, but "sesame" is still half the password.
      {"postgres", "password=open sesame host=db1", "password=**** host=db1"},
      {"mssql", ";server=db1;password=a#b;database=x", ";server=db1;password=****;database=x"},
      {"mssql", "server=db1;password={a;b}}c};database=x", "server=db1;password=****;database=x"},
      {"sqlserver", "server=db1;password='it''s;x';database=x", "server=db1;password=****;database=x"},
      {"odbc", "Driver={x};PWD= {a;b};UID=u", "Driver={x};PWD=****;UID=u"},
      {"odbc", "DSN=x;PWD=a;b;UID=u", "DSN=x;PWD=****;UID=u"},
      {"oracle", "scott/\"ti@g/er\"@db1:1521/ORCL", "scott/****@db1:1521/ORCL"},
      {"postgres", "jdbc:postgresql://app:s3cret@db1/app", "jdbc:postgresql://app:****@db1/app"},
      // A driver name that is none of ours: every reading applies.
      {"bogus", "Server=db1;Password=s3cret;Database=x", "Server=db1;Password=****"},
      // SQLite
      {"sqlite", "var/demo.db", "var/demo.db"},
      {"sqlite", ":memory:", ":memory:"},
      {"sqlite", "file:demo.db?mode=ro&cache=shared", "file:demo.db?mode=ro&cache=shared"},
      {"sqlite", "file:enc.db?password=x&mode=ro", "file:enc.db?password=****&mode=ro"},
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(MaskConnStr(c.in, c.dbType), c.want) << c.dbType << ": " << c.in;
  }
}

// Whatever the configured driver, a key/value password never shows.
TEST(MaskConnStr, DriverNameNeverUnmasks) {
  for (const char* db : {"", "postgres", "mysql", "mssql", "oracle", "odbc", "bogus"}) {
    for (const char* in : {"server=a;password=TOPSECRET;database=b",
                           "host=a password=TOPSECRET dbname=b",
                           "postgres://u:TOPSECRET@h/d", "u:TOPSECRET@tcp(h)/d",
                           "u/TOPSECRET@h:1521/s"}) {
      std::string out = MaskConnStr(in, db);
      EXPECT_EQ(out.find("TOPSECRET"), std::string::npos) << db << ": " << in << " -> " << out;
      EXPECT_NE(out.find(kPasswordMask), std::string::npos) << db << ": " << in;
    }
  }
}

}  // namespace
}  // namespace quorvel::config
