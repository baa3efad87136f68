// Driver names to drivers, and the count of open connections.
#include "db/driver/driver.hpp"

#include <atomic>

namespace quorvel::db::driver {

namespace {
// Relaxed ordering is enough: the atomic keeps the count exact, and no other data is published
// through it.
std::atomic<int64_t> openConnections{0};
}  // namespace

// Counting in the base class covers every driver's connections, from construction until
// destruction.
Connection::Connection() { openConnections.fetch_add(1, std::memory_order_relaxed); }
Connection::~Connection() { openConnections.fetch_sub(1, std::memory_order_relaxed); }

int64_t OpenConnections() { return openConnections.load(std::memory_order_relaxed); }

StatusOr<std::shared_ptr<const Driver>> MakeDriver(std::string_view name, std::string_view connStr) {
  if (name == "postgres") return MakePostgresDriver(connStr);
  if (name == "mysql") return MakeMysqlDriver(connStr);
  if (name == "sqlite") return MakeSqliteDriver(connStr);
  // These names share one driver, which is given the name as well. Names match exactly, including
  // case.
  if (name == "odbc" || name == "mssql" || name == "sqlserver" || name == "oracle") {
    return MakeOdbcDriver(name, connStr);
  }
  return Status::Error("unknown driver \"" + std::string(name) +
                       "\" (known: postgres, mysql, mssql, sqlserver, oracle, sqlite, odbc)");
}

}  // namespace quorvel::db::driver
