// Driver names to drivers.
#include "db/driver/driver.hpp"

namespace quorvel::db::driver {

StatusOr<std::shared_ptr<const Driver>> MakeDriver(std::string_view name, std::string_view connStr) {
  if (name == "postgres") return MakePostgresDriver(connStr);
  if (name == "mysql") return MakeMysqlDriver(connStr);
  if (name == "sqlite") return MakeSqliteDriver(connStr);
  if (name == "odbc" || name == "mssql" || name == "sqlserver" || name == "oracle") {
    return MakeOdbcDriver(name, connStr);
  }
  return Status::Error("unknown driver \"" + std::string(name) +
                       "\" (known: postgres, mysql, mssql, sqlserver, oracle, sqlite, odbc)");
}

}  // namespace quorvel::db::driver
