// The fixture of the end-to-end service tests: the real quorvel binary,
// started on a generated configuration for one of the three databases
// (SQLite in a temporary file, the test PostgreSQL and MariaDB servers),
// SOAP clients talking to it over HTTP, and a database handle of the test's
// own for setting tables up and for looking at what the server left behind
// from outside its sessions.
//
// Tables carry the process id in their names: CTest runs the cases of
// several programs at once against the same database servers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "db/handle.hpp"
#include "support/scratch_dir.hpp"
#include "support/soap_client.hpp"

namespace quorvel::service_test {

enum class Family { kSqlite, kPostgres, kMysql };

struct Database {
  std::string label;       // test name suffix
  std::string driver;      // [server] db
  std::string settingKey;  // test server setting with the connection string; "" for SQLite
  Family family;
  std::string constr = "";  // a fixed connection string instead (SQLite's ":memory:")
};

extern const Database kSqlite;
extern const Database kPostgres;
extern const Database kMysql;
std::vector<Database> AllDatabases();
// Every way of naming a database: AllDatabases() plus SQLite in memory and
// both servers through ODBC.
std::vector<Database> EveryDriverName();

std::string DatabaseName(const ::testing::TestParamInfo<Database>& info);
void PrintTo(const Database& database, std::ostream* out);

// One row of the number tables: N = n, S = "s<n>".
testing::Row NumberRow(int n);
std::vector<testing::Row> NumberRows(int from, int to);

// Expected replies of the cursor operations on the number tables.
std::string QueryRow(int n);   // Query answering row n
std::string FetchRow(int n);   // Fetch answering row n
std::string QueryNoRow();      // Query finding no row
std::string FetchEnd();        // Fetch at the cursor's end
std::string FetchFault();      // Fetch without a cursor
std::string Done(const char* operation);  // a plain Result true

// One request of a scripted session and the exact reply it must get.
enum class Op { kQuery, kFetch, kEndQuery, kExecute, kQueryRows, kBeginTrans, kCommitTrans, kRollbackTrans };
struct Step {
  Op op;
  std::string sql;  // for kQuery, kExecute, kQueryRows
  std::string reply;
};
// Runs the steps in order on `client`, comparing every reply.
void RunSteps(testing::SoapClient& client, const std::vector<Step>& steps);

class ServiceTest : public ::testing::Test {
 protected:
  // Points the fixture at `database`; skips the test when its server was
  // not started. Call from SetUp.
  void Use(const Database& database);
  void TearDown() override;

  Family family() const { return database_.family; }

  // The configuration for the fixture's database: upper-case column names,
  // no row limit, no password table.
  testing::ServiceConfig Config() const;
  // Starts a server (kept until the test ends); null after a failure.
  testing::ServiceProcess* StartServer(const testing::ServiceConfig& config);
  testing::ServiceProcess* StartServer() { return StartServer(Config()); }
  // A client of `server` (the first one started when null) after a
  // successful Login.
  std::unique_ptr<testing::SoapClient> LoggedIn(testing::ServiceProcess* server = nullptr);

  // ---- The test's own database handle, outside the server ----

  // A table unique to this test, dropped at its end.
  std::string Table(const std::string& base, const std::string& columns);
  // A table (n INTEGER, s VARCHAR) holding n = 1..count and s = "s<n>".
  std::string NumberTable(const std::string& base, int count);
  // A password table (uid, pwd) holding alice / "secret" and bob / NULL.
  std::string PasswordTable(const std::string& base);
  void Exec(const std::string& sql);
  // Every value of every row of a query.
  std::vector<std::vector<std::string>> Values(const std::string& sql);
  // The number of rows of `table`, as text.
  std::string Count(const std::string& table);
  // The error text that the database layer reports for running `sql` as a
  // query to its end (the test fails when it succeeds).
  std::string QueryError(const std::string& sql);

  // The reply of a request running on another thread, waited for at most
  // `limit`. When it does not come, the test fails and the servers are
  // killed, which ends the request.
  std::string Await(std::future<std::string>& reply, std::chrono::seconds limit);
  // Whether it is still outstanding after `wait`.
  static bool StillWaiting(std::future<std::string>& reply, std::chrono::milliseconds wait);

  Database database_;
  std::string constr_;
  std::unique_ptr<testing::ScratchDir> scratch_;
  std::unique_ptr<db::Handle> handle_;
  std::vector<std::unique_ptr<testing::ServiceProcess>> servers_;
  std::vector<std::string> tables_;
};

// The shared cases, run against each database.
class ServiceTestP : public ServiceTest, public ::testing::WithParamInterface<Database> {
 protected:
  void SetUp() override { Use(GetParam()); }
};

// A query of 1000 rows (columns N and V) that the database itself fails at
// row 500.
std::string MidwayFailure(Family family);

}  // namespace quorvel::service_test
