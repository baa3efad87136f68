// The PostgreSQL connection-string check: libpq's parser, with its verdict
// translated into a text that quotes nothing, and the values libpq reads
// only when it connects checked ahead by the same rules.
#include "db/driver/postgres_connstr.hpp"

#include <libpq-fe.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace quorvel::db::driver {
namespace {

Status Refused(std::string_view why) {
  return Status::Error("postgres: the connection string cannot be parsed by the PostgreSQL client library: " +
                       std::string(why));
}

// libpq's parse errors by their fixed beginnings (its English texts; a
// translated one falls to the general wording).
struct ParseError {
  std::string_view libpqStart;
  std::string_view says;
};
constexpr ParseError kParseErrors[] = {
    {"missing \"=\" after", "a keyword is not followed by \"=\" (a value with blanks or quotes must be written "
                            "in single quotes, or with each blank escaped by a backslash)"},
    {"unterminated quoted string", "a quoted value has no closing quote"},
    {"invalid connection option", "it names a keyword that the client library does not know"},
    {"end of string reached when looking for matching \"]\"", "an IPv6 address in the URI lacks its \"]\""},
    {"IPv6 host address may not be empty", "an IPv6 address in the URI is empty"},
    {"unexpected character", "the URI holds an unexpected character after a host name (\"@\", \"/\", \":\", "
                             "\"?\" and \"#\" in a user name or password must be percent-encoded)"},
    {"extra key/value separator", "a URI parameter holds a second \"=\" (write it as %3D)"},
    {"missing key/value separator", "a URI parameter has no \"=\""},
    {"invalid URI query parameter", "a URI parameter names a keyword that the client library does not know"},
    {"invalid percent-encoded token", "the URI holds a \"%\" that is not followed by two hexadecimal digits"},
    {"forbidden value %00", "the URI holds an encoded NUL byte (%00)"},
    {"out of memory", "out of memory"},
};

std::string_view Describe(std::string_view libpqText) {
  for (const ParseError& e : kParseErrors) {
    if (libpqText.starts_with(e.libpqStart)) return e.says;
  }
  return "the text is malformed";
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// libpq's reading of a number option: optional blanks, a decimal int,
// optional trailing blanks.
bool IsLibpqInt(const std::string& value, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || errno != 0 || out < INT_MIN || out > INT_MAX) return false;
  while (*end != '\0' && IsSpace(*end)) ++end;
  return *end == '\0';
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// The checks libpq makes only when connecting, whose texts quote the value.
Status CheckValue(std::string_view keyword, const std::string& value) {
  if (keyword == "port") {
    // One port per host, comma-separated; an empty one means the default.
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      std::string port = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      long number = 0;
      if (!port.empty() && (!IsLibpqInt(port, number) || number < 1 || number > 65535)) {
        return Refused("a port is not a number from 1 to 65535 (\"@\", \"/\" and \":\" in a URI's password "
                       "must be percent-encoded)");
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (keyword == "host") {
    // A host name never holds "@": it is the rest of a password whose "@"
    // was not percent-encoded, and would be shown in "could not translate
    // host name" errors.
    if (value.find('@') != std::string::npos) {
      return Refused("a host name holds \"@\" (write an \"@\" in a URI's user name or password as %40)");
    }
  } else if (OneOf(keyword, {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                             "keepalives_count", "tcp_user_timeout"})) {
    long number = 0;
    if (!IsLibpqInt(value, number)) return Refused("the value of " + std::string(keyword) + " is not a number");
  } else if (keyword == "sslmode") {
    if (!OneOf(value, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})) {
      return Refused("sslmode is not one of disable, allow, prefer, require, verify-ca, verify-full");
    }
  } else if (keyword == "gssencmode" || keyword == "channel_binding") {
    if (!OneOf(value, {"disable", "prefer", "require"})) {
      return Refused(std::string(keyword) + " is not one of disable, prefer, require");
    }
  } else if (keyword == "target_session_attrs") {
    if (!OneOf(value, {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"})) {
      return Refused("target_session_attrs is not one of any, read-write, read-only, primary, standby, "
                     "prefer-standby");
    }
  } else if (keyword == "ssl_min_protocol_version" || keyword == "ssl_max_protocol_version") {
    if (!OneOf(value, {"", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"})) {
      return Refused(std::string(keyword) + " is not one of TLSv1, TLSv1.1, TLSv1.2, TLSv1.3");
    }
  }
  return Status::Ok();
}

}  // namespace

Status CheckPostgresConnStr(std::string_view connStr) {
  if (connStr.find('\0') != std::string_view::npos) return Refused("it holds a NUL byte");
  std::string text(connStr);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (!options) {
    std::string_view why = error ? Describe(error) : std::string_view("out of memory");
    if (error) PQfreemem(error);
    return Refused(why);
  }
  Status status = Status::Ok();
  for (const PQconninfoOption* o = options; o->keyword && status.ok(); ++o) {
    if (o->val) status = CheckValue(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return status;
}

}  // namespace quorvel::db::driver
