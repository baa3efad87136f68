/*
 * Checks how HideSecrets masks a connection string's password inside a database error message, for
 * several database types and ways of writing the password.
 */
#include "admin/listener.hpp"

#include <gtest/gtest.h>

namespace quorvel::admin {
namespace {

TEST(AdminListener, ReadinessReasonsKeepNoSecretOfTheConnectionString) {
  struct Case {
    const char* dbType;
    const char* connStr;
    const char* message;
    const char* shown;
  };
  // The password has to be recognised in its decoded form: in the mssql row, "}}" inside braces
  // stands for a single "}", and in the quoted postgres row a backslash escapes the quote. Where
  // the message does not contain the password, as in the mysql row, it must come back unchanged.
  const Case cases[] = {
      {"postgres", "host=db user=app password=Tr0ub4dor dbname=app",
       "missing \"=\" after \"Tr0ub4dor\" in connection info string",
       "missing \"=\" after \"****\" in connection info string"},
      {"postgres", "host=db password='s3cret pass' dbname=app", "bad value s3cret pass here",
       "bad value **** here"},
      {"postgres", "postgres://app:pa55word@db:5432/app", "cannot parse postgres://app:pa55word@db:5432/app",
       "cannot parse postgres://app:****@db:5432/app"},
      {"mysql", "app:hunter22@tcp(db:3306)/app", "Access denied for user 'app'@'db' (using password: YES)",
       "Access denied for user 'app'@'db' (using password: YES)"},
      {"mssql", "server=db,1433;user id=sa;password={x;y}}z};database=app", "login failed with x;y}z",
       "login failed with ****"},
      {"postgres", "host=db password='it\\'s' dbname=app", "it's wrong", "**** wrong"},
      {"sqlite", "/var/lib/app.db", "unable to open database file", "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connStr);
    EXPECT_EQ(HideSecrets(c.message, c.connStr, c.dbType), c.shown);
  }
}

}  // namespace
}  // namespace quorvel::admin
