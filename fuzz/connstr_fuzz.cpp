// Every connection-string parser, on strings of any bytes: the first byte
// picks the driver, the rest is the string. Each parse ends in a driver or
// an error, and an error (which reaches the log and the client whose Login
// fails) never quotes the string. The parsers' own texts are printable
// ASCII, so a byte outside it in an error can only have come from the
// string; checking for that, rather than for runs of the string in the text,
// keeps the fuzzer from passing by copying the texts' own words into its
// input. The masking of the "read config" line reads the same strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/conn_str_mask.hpp"
#include "config/ini.hpp"
#include "db/driver/driver.hpp"
#include "db/driver/mysql_dsn.hpp"
#include "db/driver/odbc_connstr.hpp"
#include "db/driver/postgres_connstr.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quorvel;

void CheckQuotesNothing(const Status& status, std::string_view connStr) {
  if (status.ok()) return;
  for (char c : status.message()) {
    if (c < 0x20 || c > 0x7e) fuzz::Fail("an error quotes the connection string",
                                         config::QuoteText(status.message()) + "\n" + config::QuoteText(connStr));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr const char* kDrivers[] = {"postgres", "mysql", "mssql", "sqlserver", "oracle", "odbc", "sqlite"};
  if (size == 0) return 0;
  const std::string driverName = kDrivers[data[0] % std::size(kDrivers)];
  std::string_view connStr(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto driver = db::driver::MakeDriver(driverName, connStr);
  CheckQuotesNothing(driver.status(), connStr);
  CheckQuotesNothing(db::driver::CheckPostgresConnStr(connStr), connStr);
  CheckQuotesNothing(db::driver::ParseMysqlDsn(connStr).status(), connStr);
  CheckQuotesNothing(db::driver::ParseOdbcAttributes(connStr).status(), connStr);
  (void)db::driver::ParseMysqlTimeoutSeconds(connStr);

  (void)config::MaskConnStr(connStr, driverName);
  (void)config::MaskConnStr(connStr);
  return 0;
}
