// Settings of the throw-away database servers that the CTest fixture
// "db_servers" starts (tests/servers/start-all.sh writes them as KEY=value
// lines). Keys:
//   PG_CONNSTR      libpq key/value string for the test database
//   PG_RESTART      shell command that restarts the PostgreSQL server
//   MYSQL_DSN       DSN for the test database (user:pass@tcp(host:port)/db)
//   MYSQL_SOCKET    unix socket of the MariaDB server
//   ODBC_PG_CONNSTR, ODBC_MYSQL_CONNSTR  raw ODBC connection strings
#pragma once

#include <string>

namespace quorvel::testing {

// The value of `key`, or "" when the servers were not started (a test that
// needs one should then GTEST_SKIP, unless QUORVEL_REQUIRE_SERVERS=1 is set,
// in which case ServerSetting fails the test instead).
std::string ServerSetting(const std::string& key);

}  // namespace quorvel::testing
