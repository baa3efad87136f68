// Parsing of the mysql driver's connection strings (see mysql_dsn.hpp).
#include "db/driver/mysql_dsn.hpp"

#include <mysql.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace quorvel::db::driver {
namespace {

Status Invalid(std::string_view why) {
  return Status::Error("mysql: invalid connection string: " + std::string(why));
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `what` names the part in the error (never its content,
// which may be a password).
StatusOr<std::string> PercentDecode(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
      return Invalid("bad percent-encoding in " + std::string(what));
    }
    out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
    i += 2;
  }
  return out;
}

StatusOr<uint16_t> ParsePort(std::string_view s) {
  if (!IsDigits(s) || s.size() > 5) return Invalid("bad port (a number from 1 to 65535 expected)");
  unsigned long port = std::stoul(std::string(s));
  if (port == 0 || port > 65535) return Invalid("port out of range (1 to 65535)");
  return static_cast<uint16_t>(port);
}

// host, host:port, [v6], [v6]:port, or a bare IPv6 address (more than one
// colon: no port). Empty: the default address.
Status ParseTcpAddress(std::string_view addr, MysqlDsn& dsn) {
  if (addr.empty()) return Status::Ok();
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed '[' in the address");
    host = addr.substr(1, close - 1);
    std::string_view after = addr.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid("unexpected text after ']' in the address");
      port = after.substr(1);
      if (port.empty()) return Invalid("empty port in the address");
    }
  } else if (size_t colon = addr.find(':'); colon != std::string_view::npos &&
                                            addr.find(':', colon + 1) == std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (port.empty()) return Invalid("empty port in the address");
  }
  if (host.empty()) return Invalid("empty host in the address");
  dsn.host = std::string(host);
  if (!port.empty()) {
    auto p = ParsePort(port);
    if (!p.ok()) return p.status();
    dsn.port = p.value();
  }
  return Status::Ok();
}

StatusOr<bool> ParseBool(std::string_view name, std::string_view value) {
  std::string v = Lower(value);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return Invalid("parameter " + std::string(name) + " wants true or false");
}

// Error texts name a parameter by its place when its name is not one of
// ours: a misplaced password could otherwise be quoted.
std::string Nth(size_t index) { return "parameter " + std::to_string(index); }

Status ApplyParam(size_t index, std::string_view name, std::string value, MysqlDsn& dsn) {
  std::string key = Lower(name);
  if (key == "charset") {
    if (value.empty() || value.find('\0') != std::string::npos ||
        mariadb_get_charset_by_name(value.c_str()) == nullptr) {
      return Invalid("unknown charset (use a name the client library knows, such as utf8mb4)");
    }
    dsn.charset = std::move(value);
    return Status::Ok();
  }
  if (key == "timeout" || key == "readtimeout" || key == "writetimeout") {
    auto seconds = ParseMysqlTimeoutSeconds(value);
    const char* canonical = key == "timeout" ? "timeout" : key == "readtimeout" ? "readTimeout" : "writeTimeout";
    if (!seconds.ok()) return Invalid("parameter " + std::string(canonical) + ": " + seconds.status().message());
    (key == "timeout"       ? dsn.connectTimeoutSeconds
     : key == "readtimeout" ? dsn.readTimeoutSeconds
                            : dsn.writeTimeoutSeconds) = seconds.value();
    return Status::Ok();
  }
  if (key == "tls" || key == "ssl") {
    std::string v = Lower(value);
    if (v == "skip-verify") {
      dsn.tls = MysqlDsn::Tls::kSkipVerify;
      return Status::Ok();
    }
    if (v == "true" || v == "1") {
      dsn.tls = MysqlDsn::Tls::kVerify;
      return Status::Ok();
    }
    if (v == "false" || v == "0") {
      dsn.tls = MysqlDsn::Tls::kOff;
      return Status::Ok();
    }
    return Invalid("parameter tls wants true, false or skip-verify");
  }
  if (key == "multistatements") {
    auto b = ParseBool("multiStatements", value);
    if (!b.ok()) return b.status();
    dsn.multiStatements = b.value();
    return Status::Ok();
  }
  // A session variable: its name goes into SQL text, so it must be a plain
  // identifier; the value is quoted when the statement is built.
  for (char c : name) {
    if (!IsAsciiAlnum(c) && c != '_') {
      return Invalid("the name of " + Nth(index) + " is not a variable name (letters, digits and _)");
    }
  }
  dsn.sessionVariables.emplace_back(std::string(name), std::move(value));
  return Status::Ok();
}

Status ParseParams(std::string_view query, MysqlDsn& dsn) {
  size_t index = 0;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;  // "a=1&&b=2", a trailing '&'
    ++index;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return Invalid(Nth(index) + " lacks name=value");
    std::string_view name = item.substr(0, eq);
    auto value = PercentDecode(item.substr(eq + 1), "the value of " + Nth(index));
    if (!value.ok()) return value.status();
    if (Status s = ApplyParam(index, name, std::move(value.value()), dsn); !s.ok()) return s;
  }
  return Status::Ok();
}

// "[protocol[(address)]]/dbname[?params]"; nullopt when `rest` does not
// have that shape at all (the caller then tries another split of the
// user part), else the outcome of reading it.
std::optional<Status> ParseAfterUser(std::string_view rest, MysqlDsn& dsn) {
  size_t i = 0;
  while (i < rest.size() && IsAsciiAlnum(rest[i])) ++i;
  std::string_view protocol = rest.substr(0, i);
  std::optional<std::string_view> address;
  if (i < rest.size() && rest[i] == '(') {
    size_t close = rest.find(')', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    address = rest.substr(i + 1, close - i - 1);
    i = close + 1;
  }
  if (i >= rest.size() || rest[i] != '/') return std::nullopt;
  std::string_view tail = rest.substr(i + 1);
  size_t q = tail.find('?');
  std::string_view dbname = tail.substr(0, q);
  if (dbname.find('/') != std::string_view::npos) return std::nullopt;

  if (protocol.empty() && address) return Invalid("an address needs a protocol, as in tcp(host:port)");
  std::string proto = Lower(protocol);
  if (proto.empty() || proto == "tcp") {
    dsn.protocol = MysqlDsn::Protocol::kTcp;
    if (address) {
      if (Status s = ParseTcpAddress(*address, dsn); !s.ok()) return s;
    }
  } else if (proto == "unix") {
    dsn.protocol = MysqlDsn::Protocol::kUnix;
    dsn.host = "localhost";
    dsn.socket = address ? std::string(*address) : std::string();
  } else {
    return Invalid("unknown protocol (use tcp or unix)");
  }
  auto db = PercentDecode(dbname, "the database name");
  if (!db.ok()) return db.status();
  dsn.database = std::move(db.value());
  if (q != std::string_view::npos) return ParseParams(tail.substr(q + 1), dsn);
  return Status::Ok();
}

StatusOr<MysqlDsn> ParseCommonForm(std::string_view text) {
  // The password may hold '@', and so may parameter values: try the '@'s
  // from the last one backwards and take the first whose rest reads as an
  // address and a database name. A rest that is shaped right but wrong in
  // detail (a bad port, say) gives the error, unless another split reads.
  std::optional<Status> firstError;
  size_t at = text.rfind('@');
  while (true) {
    MysqlDsn dsn;
    std::string_view rest = at == std::string_view::npos ? text : text.substr(at + 1);
    std::optional<Status> parsed = ParseAfterUser(rest, dsn);
    if (parsed && parsed->ok()) {
      if (at != std::string_view::npos) {
        std::string_view userinfo = text.substr(0, at);
        size_t colon = userinfo.find(':');
        dsn.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) dsn.password = std::string(userinfo.substr(colon + 1));
      }
      return dsn;
    }
    if (parsed && !firstError) firstError = *parsed;
    if (at == std::string_view::npos) break;
    at = at == 0 ? std::string_view::npos : text.rfind('@', at - 1);
  }
  if (firstError) return *firstError;
  return Invalid(
      "expected [user[:password]@][tcp(host:port)|unix(socket)]/dbname[?param=value...] or "
      "mysql://user:password@host:port/dbname");
}

StatusOr<MysqlDsn> ParseUrlForm(std::string_view text) {
  MysqlDsn dsn;
  std::string_view rest = text.substr(std::string_view("mysql://").size());
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (rest.find('#') != std::string_view::npos) return Invalid("a fragment ('#') is not allowed");

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon), "the user name");
    if (!user.ok()) return user.status();
    dsn.user = std::move(user.value());
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1), "the password");
      if (!password.ok()) return password.status();
      dsn.password = std::move(password.value());
    }
    authority = authority.substr(at + 1);
  }
  if (Status s = ParseTcpAddress(authority, dsn); !s.ok()) return s;

  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (!path.empty()) {
    path.remove_prefix(1);  // the '/'
    if (path.find('/') != std::string_view::npos) return Invalid("the database name holds a '/'");
    auto db = PercentDecode(path, "the database name");
    if (!db.ok()) return db.status();
    dsn.database = std::move(db.value());
  }
  if (q != std::string_view::npos) {
    if (Status s = ParseParams(rest.substr(q + 1), dsn); !s.ok()) return s;
  }
  return dsn;
}

}  // namespace

StatusOr<unsigned> ParseMysqlTimeoutSeconds(std::string_view text) {
  auto bad = [] { return Status::Error("bad duration (such as 5s, 1m30s or 500ms)"); };
  if (text.empty()) return bad();
  double nanos = 0;
  size_t i = 0;
  bool sawUnit = false;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    std::string_view number = text.substr(start, i - start);
    double amount = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), amount,
                                     std::chars_format::fixed);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return bad();
    size_t unitStart = i;
    while (i < text.size() && !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    double scale;
    if (unit.empty()) {
      // A bare number is seconds, but only on its own ("5", not "1m5").
      if (sawUnit || start != 0) return bad();
      scale = 1e9;
    } else if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return bad();
    }
    sawUnit = sawUnit || !unit.empty();
    nanos += amount * scale;
  }
  double seconds = std::ceil(nanos / 1e9);
  if (!(seconds <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
    return Status::Error("duration is too long");
  }
  return static_cast<unsigned>(seconds);
}

StatusOr<MysqlDsn> ParseMysqlDsn(std::string_view dsn) {
  if (dsn.find('\0') != std::string_view::npos) return Invalid("it holds a NUL byte");
  if (dsn.size() >= 8 && Lower(dsn.substr(0, 8)) == "mysql://") return ParseUrlForm(dsn);
  // Another URL scheme is a mistake worth naming (a user name followed by a
  // password starting with "//" is not worth the ambiguity).
  if (size_t scheme = dsn.find("://"); scheme != std::string_view::npos && scheme > 0) {
    bool schemeLike = true;
    for (char c : dsn.substr(0, scheme)) schemeLike = schemeLike && (IsAsciiAlnum(c) || c == '+');
    if (schemeLike) return Invalid("unknown URL scheme (use mysql://)");
  }
  return ParseCommonForm(dsn);
}

}  // namespace quorvel::db::driver
