// Hiding the password of a connection string before it is logged.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::config {

// What stands in for a password, whatever its length.
inline constexpr std::string_view kPasswordMask = "****";

// `connStr` with every password in it replaced by kPasswordMask and the rest
// unchanged. Understands the forms the drivers accept:
//  - key=value pairs with a password key (password, pwd, passwd, or a key
//    ending in "password" such as sslpassword), separated by ";" (ODBC, SQL
//    Server) or by white space (libpq); {braced}, 'single-quoted' (backslash
//    escapes) and "double-quoted" values are masked whole;
//  - URLs (postgres://, postgresql://, mysql://, sqlserver://, oracle://...)
//    with user:password@ and/or password-like query parameters;
//  - MySQL DSNs user:password@tcp(host:port)/db and Oracle easy-connect
//    user/password@host:port/service, where the password may itself hold
//    "@", ":" or "/".
// `dbType` (the configured driver name) only decides how an unquoted value
// ends when the string could be read both ways; where the form is unclear,
// more is masked rather than less.
std::string MaskConnStr(std::string_view connStr, std::string_view dbType = {});

}  // namespace quorvel::config
