#include "integration/service/service_fixture.hpp"

#include <unistd.h>

#include <atomic>

#include "config/globals.hpp"
#include "db/access.hpp"
#include "service/handlers.hpp"
#include "support/servers.hpp"

namespace quorvel::service_test {

using testing::Row;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::SoapClient;

const Database kSqlite{"sqlite", "sqlite", "", Family::kSqlite};
const Database kPostgres{"postgres", "postgres", "PG_CONNSTR", Family::kPostgres};
const Database kMysql{"mysql", "mysql", "MYSQL_DSN", Family::kMysql};

std::vector<Database> AllDatabases() { return {kSqlite, kPostgres, kMysql}; }

std::vector<Database> EveryDriverName() {
  std::vector<Database> all = AllDatabases();
  all.push_back({"sqlite_memory", "sqlite", "", Family::kSqlite, ":memory:"});
  all.push_back({"odbc_postgres", "odbc", "ODBC_PG_CONNSTR", Family::kPostgres});
  all.push_back({"odbc_mysql", "odbc", "ODBC_MYSQL_CONNSTR", Family::kMysql});
  return all;
}

std::string DatabaseName(const ::testing::TestParamInfo<Database>& info) { return info.param.label; }

void PrintTo(const Database& database, std::ostream* out) { *out << database.label; }

Row NumberRow(int n) { return {{"N", std::to_string(n)}, {"S", "s" + std::to_string(n)}}; }

std::vector<Row> NumberRows(int from, int to) {
  std::vector<Row> rows;
  for (int n = from; n <= to; ++n) rows.push_back(NumberRow(n));
  return rows;
}

std::string QueryRow(int n) { return testing::QueryReply("Query", true, "", NumberRow(n)); }
std::string FetchRow(int n) { return testing::QueryReply("Fetch", true, "", NumberRow(n)); }
std::string QueryNoRow() { return testing::QueryReply("Query", false, "", Row{}); }
std::string FetchEnd() { return testing::QueryReply("Fetch", false, "", std::nullopt); }
std::string FetchFault() { return testing::FaultReply(service::kFetchWithoutCursor); }
std::string Done(const char* operation) { return testing::ResultReply(operation, true); }

void RunSteps(SoapClient& client, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    std::string reply;
    switch (step.op) {
      case Op::kQuery: reply = client.Query(step.sql); break;
      case Op::kFetch: reply = client.Fetch(); break;
      case Op::kEndQuery: reply = client.EndQuery(); break;
      case Op::kExecute: reply = client.Execute(step.sql); break;
      case Op::kQueryRows: reply = client.QueryRows(step.sql); break;
      case Op::kBeginTrans: reply = client.BeginTrans(); break;
      case Op::kCommitTrans: reply = client.CommitTrans(); break;
      case Op::kRollbackTrans: reply = client.RollbackTrans(); break;
    }
    EXPECT_EQ(reply, step.reply) << "step " << i + 1 << (step.sql.empty() ? "" : ": " + step.sql);
  }
}

std::string MidwayFailure(Family family) {
  const std::string thousand =
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000) ";
  switch (family) {
    case Family::kPostgres:  // division by zero at g = 500
      return "SELECT g AS n, 1 / (500 - g) AS v FROM generate_series(1, 1000) g";
    case Family::kSqlite:  // abs() of the smallest 64-bit integer overflows at n = 500
      return thousand + "SELECT n, abs(CASE WHEN n = 500 THEN -9223372036854775807 - 1 ELSE n END) AS v FROM g";
    case Family::kMysql:  // a scalar subquery with two rows at n = 500
      return thousand + "SELECT n, (SELECT 1 UNION ALL SELECT 2 FROM DUAL WHERE g.n = 500) AS v FROM g";
  }
  return "";
}

void ServiceTest::Use(const Database& database) {
  database_ = database;
  if (!database.constr.empty()) {
    constr_ = database.constr;
  } else if (database.settingKey.empty()) {
    scratch_ = std::make_unique<testing::ScratchDir>();
    constr_ = scratch_->File("service.db");
  } else {
    constr_ = testing::ServerSetting(database.settingKey);
    if (constr_.empty()) GTEST_SKIP() << database.settingKey << " is not set: database servers not started";
  }
  config::Globals.MaxRows = 0;
  config::Globals.LowerCaseCol = false;
  auto handle = db::NewHandle(database.driver, constr_);
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  handle_ = std::move(handle.value());
}

void ServiceTest::TearDown() {
  // Servers first: their sessions' locks go with their connections.
  for (auto& server : servers_) server->Kill();
  servers_.clear();
  if (handle_) {
    for (const std::string& table : tables_) (void)runtime::RunSync(db::ExecuteSql(*handle_, nullptr, "DROP TABLE " + table));
    handle_.reset();
  }
}

ServiceConfig ServiceTest::Config() const {
  ServiceConfig config;
  config.db = database_.driver;
  config.constr = constr_;
  return config;
}

ServiceProcess* ServiceTest::StartServer(const ServiceConfig& config) {
  auto server = ServiceProcess::Start(config);
  if (!server) return nullptr;
  servers_.push_back(std::move(server));
  return servers_.back().get();
}

std::unique_ptr<SoapClient> ServiceTest::LoggedIn(ServiceProcess* server) {
  if (!server) server = servers_.empty() ? nullptr : servers_.front().get();
  if (!server) {
    ADD_FAILURE() << "no server";
    return std::make_unique<SoapClient>("http://127.0.0.1:1/");
  }
  auto client = std::make_unique<SoapClient>(server->Url());
  testing::HttpReply reply = client->Login("user", "secret", "device");
  EXPECT_EQ(reply.body, testing::ResultReply("Login", true)) << reply.error;
  EXPECT_EQ(client->sessionId().size(), 12u);
  return client;
}

std::string ServiceTest::Table(const std::string& base, const std::string& columns) {
  static std::atomic<int> serial{0};
  std::string name = "svc_" + base + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  (void)runtime::RunSync(db::ExecuteSql(*handle_, nullptr, "DROP TABLE " + name));  // left over from a crashed run
  Exec("CREATE TABLE " + name + " (" + columns + ")");
  tables_.push_back(name);
  return name;
}

std::string ServiceTest::NumberTable(const std::string& base, int count) {
  std::string table = Table(base, "n INTEGER, s VARCHAR(100)");
  if (count > 0) {
    std::string sql = "INSERT INTO " + table + " (n, s) VALUES ";
    for (int n = 1; n <= count; ++n) {
      if (n > 1) sql += ", ";
      sql += "(" + std::to_string(n) + ", 's" + std::to_string(n) + "')";
    }
    Exec(sql);
  }
  return table;
}

std::string ServiceTest::PasswordTable(const std::string& base) {
  std::string table = Table(base, "uid VARCHAR(50), pwd VARCHAR(50)");
  Exec("INSERT INTO " + table + " (uid, pwd) VALUES ('alice', 'secret'), ('bob', NULL)");
  return table;
}

void ServiceTest::Exec(const std::string& sql) {
  Status status = runtime::RunSync(db::ExecuteSql(*handle_, nullptr, sql));
  ASSERT_TRUE(status.ok()) << sql << ": " << status.message();
}

std::vector<std::vector<std::string>> ServiceTest::Values(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto rows = runtime::RunSync(db::QueryAndFetchAll(*handle_, nullptr, sql));
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
  if (!rows.ok()) return out;
  for (const soap::ArrayOfCol& row : rows->ArrayOfCol) {
    auto& values = out.emplace_back();
    for (const soap::Col& col : row.Col) values.push_back(col.Value);
  }
  return out;
}

std::string ServiceTest::Count(const std::string& table) {
  auto rows = Values("SELECT COUNT(*) FROM " + table);
  return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "?";
}

std::string ServiceTest::QueryError(const std::string& sql) {
  auto rows = runtime::RunSync(db::QueryAndFetchAll(*handle_, nullptr, sql));
  EXPECT_FALSE(rows.ok()) << sql << " did not fail";
  return rows.ok() ? "" : rows.status().message();
}

std::string ServiceTest::Await(std::future<std::string>& reply, std::chrono::seconds limit) {
  if (reply.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no reply within " << limit.count() << " s; killing the servers";
    for (auto& server : servers_) server->Kill();
  }
  return reply.get();
}

bool ServiceTest::StillWaiting(std::future<std::string>& reply, std::chrono::milliseconds wait) {
  return reply.wait_for(wait) == std::future_status::timeout;
}

}  // namespace quorvel::service_test
