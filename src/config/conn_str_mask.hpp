// Hiding the password of a connection string before it is logged.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::config {

// What stands in for a password, whatever its length.
inline constexpr std::string_view kPasswordMask = "****";

// `connStr` with every password in it replaced by kPasswordMask and the rest
// unchanged. Works on the text alone (no driver is asked), so it reads the
// string in every way a driver might and hides whatever any of those
// readings takes for a secret:
//  - key=value pairs whose key names a secret (password, pwd, passwd,
//    sslpassword, any key holding "pass", "pwd", "secret" or "token"),
//    as libpq reads them (blanks and line breaks around "=", 'quoted'
//    values, backslash escapes), and as ODBC and SQL Server read them
//    (";"-separated, {braced} with "}}", "quoted" with doubled quotes);
//  - URLs (postgres://, mysql://, sqlserver://, oracle://, ...): the
//    password of user:password@ and secret query parameters, their names
//    percent-decoded;
//  - MySQL DSNs user:password@proto(address)/db and Oracle easy connect
//    user/password@host:port/service, where the password may itself hold
//    "@", ":" or "/".
// `dbType`, the configured driver name, narrows the readings where a string
// could be read more than one way; where the form is unclear, or the string
// is one the driver would refuse, more is masked rather than less.
std::string MaskConnStr(std::string_view connStr, std::string_view dbType = {});

}  // namespace quorvel::config
