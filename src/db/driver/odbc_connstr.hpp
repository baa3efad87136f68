// Connection strings of the ODBC-based drivers, turned into the ODBC
// connection string that SQLDriverConnect receives. Pure functions: nothing
// here reads a file or contacts a server.
//
// Accepted forms, by driver name:
//
//  "mssql", "sqlserver" (SQL Server):
//    sqlserver://user:password@host[:port][/instance][?param=value&...]
//      (also mssql://; user, password and values percent-decoded, '+' in the
//      query is a blank; port 1433 unless an instance is named; reserved
//      characters in the user or password must be percent-encoded)
//    server=host[\instance][,port];user id=...;password=...;database=...
//      (ADO form: keys case-insensitive, values may be quoted with '...',
//      "..." (a doubled quote inside stands for one) or {...} ('}}' stands
//      for '}'); "data source", "address", "uid", "pwd", "initial catalog"
//      are accepted too; a "tcp:" prefix on the server is allowed)
//    Parameters of both forms: database, user id, password, encrypt
//    (true/yes/mandatory, false/no/optional, strict), TrustServerCertificate,
//    connection timeout (seconds to log in, default 15; 0 waits for ever),
//    app name, workstation id, and `driver`, the registered ODBC driver:
//    "FreeTDS" by default. Any other parameter is handed to the ODBC driver
//    as a keyword of its own (e.g. TDS_Version=7.3 to talk to an old server).
//    For FreeTDS the result reads
//      Driver={FreeTDS};Server=host;Port=1433;Database=db;UID=u;PWD=p;
//      TDS_Version=7.4;ClientCharset=UTF-8
//    (encrypt becomes Encryption=require/off); for any other driver (e.g.
//    "ODBC Driver 18 for SQL Server") Microsoft's keywords are used:
//      Driver={...};Server=tcp:host,1433;Database=db;UID=u;PWD=p;
//      Encrypt=yes;TrustServerCertificate=no
//
//  "oracle":
//    oracle://user:password@host[:port]/service[?param=value&...]
//    user/password@host[:port]/service   (easy connect; also @//host...,
//                                         or @alias for a tnsnames entry)
//    -> Driver={Oracle 19 ODBC driver};DBQ=//host:1521/service;UID=u;PWD=p
//    The driver's registered name is chosen at installation (Oracle's
//    installer registers "Oracle <version> ODBC driver"); "Oracle 19 ODBC
//    driver" is the default, another name is given by a `driver` parameter
//    (oracle://...?driver=Oracle 23 ODBC driver; in the easy-connect form
//    as a trailing ?driver=...). connection timeout as above.
//
//  "odbc": a raw ODBC connection string (Driver=...;Server=...;...), checked
//    to parse as keyword=value pairs (values may be braced) and passed on
//    unchanged; no login timeout is set.
//
// Values are written so that the driver manager and the target driver read
// them back exactly: a value with ';', '{', '}' or outer blanks is braced.
// FreeTDS and Oracle's driver do not read '}}' inside braces as '}', so for
// them a '}' travels only in an unbraced value; a value that would need both
// (a '}' together with a ';' or a leading '{') is refused with a clear error
// rather than sent in a form the driver would split into other keywords.
// Error texts quote no part of the string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.hpp"

namespace quorvel::db::driver {

// What an ODBC connection is opened with.
struct OdbcConnectConfig {
  std::string connStr;          // for SQLDriverConnect
  std::string driverName;       // the Driver= value, "" when the string has none
  // SQL_ATTR_LOGIN_TIMEOUT: none leaves the driver's default, 0 waits for ever.
  std::optional<int> loginTimeoutSeconds;
};

// The defaults for the translated forms.
inline constexpr std::string_view kDefaultSqlServerOdbcDriver = "FreeTDS";
inline constexpr std::string_view kDefaultOracleOdbcDriver = "Oracle 19 ODBC driver";
inline constexpr int kDefaultLoginTimeoutSeconds = 15;

// Translates `connStr` for the driver name "mssql", "sqlserver", "oracle" or
// "odbc" (see above).
StatusOr<OdbcConnectConfig> TranslateOdbcConnStr(std::string_view driverName, std::string_view connStr);

// One keyword=value pair of an ODBC connection string, value unbraced.
struct OdbcAttribute {
  std::string key;
  std::string value;
};

// Splits an ODBC connection string into its pairs, the way the driver
// manager reads it ('{...}' values with '}}' for '}'; empty pairs skipped).
StatusOr<std::vector<OdbcAttribute>> ParseOdbcAttributes(std::string_view connStr);

// How a value is written into an ODBC connection string.
enum class OdbcQuoting {
  kStandard,   // braces with '}}' for '}' (driver manager, Microsoft's driver)
  kNoEscapes,  // never a '}' inside braces (FreeTDS, Oracle)
};

// `value` as it must appear after "key=". Fails when the value cannot be
// written under `quoting`, or holds a NUL; `what` names the value in the
// error text (the value itself is never shown).
StatusOr<std::string> QuoteOdbcValue(std::string_view value, OdbcQuoting quoting, std::string_view what);

}  // namespace quorvel::db::driver
