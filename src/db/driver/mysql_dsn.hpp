// Connection strings of the mysql driver, parsed without contacting anything.
//
// Two forms are read:
//
//   [user[:password]@][protocol[(address)]]/dbname[?param=value&...]
//     protocol "tcp" (address host, host:port, [ipv6] or [ipv6]:port;
//     default 127.0.0.1:3306) or "unix" (address: the socket path; default:
//     the client library's). User and password are taken as written; the
//     password may hold '@' and ':' (the last '@' that leaves a well-formed
//     rest separates it).
//
//   mysql://[user[:password]@]host[:port][/dbname][?param=value&...]
//     user and password percent-decoded.
//
// In both forms the database name and the parameter values are
// percent-decoded ("+" stays "+"). Parameters (names case-insensitive):
//   charset          connection character set (default utf8mb4)
//   timeout          connect timeout: "5s", "1m30s", "500ms" or plain seconds
//   readTimeout, writeTimeout   network read/write timeouts, same syntax
//   tls (or ssl)     "true": require TLS and verify the server's certificate
//                    and name; "skip-verify": require TLS, verify nothing;
//                    "false" (default): plain connection
//   multiStatements  "true" lets one statement text hold several statements
//   anything else    a session variable set on every new connection
//                    (SET SESSION name=value; the value goes as a number, as
//                    one of ON/OFF/TRUE/FALSE/DEFAULT, or as a quoted string)
//
// Error texts quote no part of the string: a password misread as another
// part (an address, a parameter) would otherwise be shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.hpp"

namespace quorvel::db::driver {

struct MysqlDsn {
  enum class Protocol { kTcp, kUnix };
  enum class Tls { kOff, kVerify, kSkipVerify };

  std::string user;      // empty: none given
  std::string password;  // empty: none given
  Protocol protocol = Protocol::kTcp;
  std::string host = "127.0.0.1";  // kTcp; an IPv6 address without brackets
  uint16_t port = 3306;            // kTcp
  std::string socket;              // kUnix; empty: the client library's default
  std::string database;            // empty: none selected
  std::string charset = "utf8mb4";
  unsigned connectTimeoutSeconds = 0;  // 0: the client library's default
  unsigned readTimeoutSeconds = 0;     // 0: none
  unsigned writeTimeoutSeconds = 0;    // 0: none
  Tls tls = Tls::kOff;
  bool multiStatements = false;
  // Session variables in the order given; names are plain identifiers.
  std::vector<std::pair<std::string, std::string>> sessionVariables;
};

StatusOr<MysqlDsn> ParseMysqlDsn(std::string_view dsn);

// A duration as "1h2m3.5s", "250ms", "90s" (units ns, us, µs, ms, s, m, h;
// several may follow each other) or a plain number of seconds, rounded up to
// whole seconds so that a short but non-zero timeout never becomes "none".
StatusOr<unsigned> ParseMysqlTimeoutSeconds(std::string_view text);

}  // namespace quorvel::db::driver
