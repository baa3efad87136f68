// Connection strings of every form the drivers accept, each built around a
// given password and encoded so that the driver reads exactly that password
// back; and the check that a masked text lets none of it through. Shared by
// the masking property test and the masking fuzz target, which feed it
// random choices and fuzzer bytes respectively.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/driver/mysql_dsn.hpp"
#include "db/driver/odbc_connstr.hpp"

namespace quorvel::testing {

// A source of choices: Below(n) is some value in [0, n).
class Picker {
 public:
  explicit Picker(std::function<uint32_t(uint32_t)> below) : below_(std::move(below)) {}
  uint32_t Below(uint32_t n) { return n <= 1 ? 0 : below_(n) % n; }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  template <size_t N>
  const char* Of(const char* const (&options)[N]) {
    return options[Below(N)];
  }

 private:
  std::function<uint32_t(uint32_t)> below_;
};

// Bytes a password is made of: the plain ones and every byte that means
// something in one of the forms. NUL can travel in none of them, and "*" is
// what the mask is made of.
inline constexpr std::string_view kAwkwardBytes =
    " \t\n\r\v\f@/:?#&;=%{}'\"\\+,()[]<>!$^~|`";

inline std::string RandomPassword(Picker& pick) {
  std::string p;
  size_t length = 2 + pick.Below(23);
  while (p.size() < length) {
    switch (pick.Below(4)) {
      case 0: p += static_cast<char>('a' + pick.Below(26)); break;
      case 1: p += static_cast<char>('A' + pick.Below(26)); break;
      case 2: p += kAwkwardBytes[pick.Below(kAwkwardBytes.size())]; break;
      default: p += pick.OneIn(2) ? "\xC3\xA9" : std::string(1, static_cast<char>(0x80 + pick.Below(128)));
    }
  }
  return p;
}

// A password made of fuzzer bytes: any byte but NUL and "*".
inline std::string CleanPassword(std::string_view bytes) {
  std::string p;
  for (char c : bytes) {
    if (c != '\0' && c != '*') p += c;
  }
  return p;
}

struct ConnStrCase {
  const char* form;
  std::string dbType;
  std::string text;
  size_t passwordBegin = 0;  // the password as written in `text`
  size_t passwordEnd = 0;
  std::string password;      // as the driver reads it
  bool readBack = true;      // whether a parser of ours can read it back
};

namespace forms_detail {

inline bool IsLibpqSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsAdoBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Percent-encodes the bytes in `must`, '%' itself, and now and then another.
inline std::string PercentEncode(std::string_view p, std::string_view must, Picker& pick) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : p) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '%' || must.find(c) != std::string_view::npos || pick.OneIn(8)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string LibpqEscaped(std::string_view p, Picker& pick) {
  std::string out;
  for (char c : p) {
    if (IsLibpqSpace(c) || c == '\'' || c == '\\' || pick.OneIn(10)) out += '\\';
    out += c;
  }
  return out;
}

inline std::string LibpqQuoted(std::string_view p) {
  std::string out = "'";
  for (char c : p) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

inline std::string Doubled(std::string_view p, char open, char close) {
  std::string out(1, open);
  for (char c : p) {
    out += c;
    if (c == close) out += close;
  }
  return out + close;
}

// A value of a SQL Server key=value string: as it stands where it can,
// else quoted, double-quoted or braced.
inline std::string AdoValue(std::string_view p, Picker& pick) {
  bool plain = p.find(';') == std::string_view::npos && !IsAdoBlank(p.front()) && !IsAdoBlank(p.back()) &&
               p.front() != '=' && p.front() != '"' && p.front() != '\'' && p.front() != '{';
  switch (plain ? pick.Below(4) : 1 + pick.Below(3)) {
    case 0: return std::string(p);
    case 1: return Doubled(p, '"', '"');
    case 2: return Doubled(p, '\'', '\'');
    default: return Doubled(p, '{', '}');
  }
}

// A value of a raw ODBC string (read by the driver manager's rules).
inline std::string OdbcValue(std::string_view p, Picker& pick) {
  bool plain = p.find(';') == std::string_view::npos && p.front() != '{';
  return plain && pick.OneIn(2) ? std::string(p) : Doubled(p, '{', '}');
}

inline std::string Blanks(Picker& pick, bool libpq) {
  static const char* const kLibpq[] = {"", " ", "  ", "\t", "\n", "\v", "\f", "\r\n", " \v "};
  static const char* const kAdo[] = {"", " ", "  ", "\t", "\r\n"};
  return libpq ? pick.Of(kLibpq) : pick.Of(kAdo);
}

}  // namespace forms_detail

// One connection string around `password` (at least two bytes, no NUL).
inline ConnStrCase MakeConnStr(Picker& pick, const std::string& password) {
  using namespace forms_detail;
  ConnStrCase c;
  c.password = password;
  std::string before, written, after;
  const std::string& p = password;
  switch (pick.Below(15)) {
    case 0: {
      c.form = "libpq key=value, escaped";
      c.dbType = "postgres";
      before = std::string(pick.OneIn(2) ? "host=db1 user=app " : "") + "password" + Blanks(pick, true) + "=" +
               Blanks(pick, true);
      written = LibpqEscaped(p, pick);
      after = pick.OneIn(2) ? " dbname=app" : "";
      break;
    }
    case 1: {
      c.form = "libpq key=value, quoted";
      c.dbType = "postgres";
      before = "host=db1" + std::string(pick.OneIn(2) ? "\n" : " ") + "password" + Blanks(pick, true) + "=" +
               Blanks(pick, true);
      written = LibpqQuoted(p);
      after = Blanks(pick, true) + "dbname=app";
      break;
    }
    case 2: {
      c.form = "libpq URI, user information";
      c.dbType = "postgres";
      before = std::string(pick.OneIn(2) ? "postgresql" : "postgres") + "://app:";
      written = PercentEncode(p, "@/", pick);
      after = "@db1:5432/app" + std::string(pick.OneIn(2) ? "?sslmode=disable" : "");
      break;
    }
    case 3: {
      c.form = "libpq URI, query";
      c.dbType = "postgres";
      before = "postgresql://app@db1/app?sslmode=disable&" + std::string(pick.OneIn(2) ? "password" : "pass%77ord") +
               "=";
      written = PercentEncode(p, "&=", pick);
      after = pick.OneIn(2) ? "&application_name=x" : "";
      break;
    }
    case 4: {
      static const char* const kAddresses[] = {"@tcp(db1:3306)/app", "@/app", "@unix(/run/mysqld/mysqld.sock)/app",
                                               "@tcp([::1]:3306)/app?charset=utf8mb4&timeout=5s"};
      c.form = "MySQL DSN";
      c.dbType = "mysql";
      before = "app:";
      written = p;
      after = pick.Of(kAddresses);
      // "app://..." reads as a URL of an unknown scheme, which the driver
      // refuses by design; the mask must still hide the password.
      if (written.rfind("//", 0) == 0) c.readBack = false;
      break;
    }
    case 5: {
      c.form = "mysql:// URL";
      c.dbType = "mysql";
      before = "mysql://app:";
      written = PercentEncode(p, "/?#", pick);
      after = "@db1:3306/app" + std::string(pick.OneIn(2) ? "?charset=utf8mb4" : "");
      break;
    }
    case 6:
    case 7: {
      static const char* const kKeys[] = {"password", "Password", "PWD", "pwd"};
      c.form = "SQL Server key=value";
      c.dbType = pick.OneIn(2) ? "mssql" : "sqlserver";
      before = std::string(pick.OneIn(3) ? ";" : "") + "server=db1,1433;user id=sa;" + pick.Of(kKeys) +
               Blanks(pick, false) + "=" + Blanks(pick, false);
      written = AdoValue(p, pick);
      after = ";database=app;driver=ODBC Driver 18 for SQL Server" + std::string(pick.OneIn(2) ? ";" : "");
      break;
    }
    case 8: {
      c.form = "sqlserver:// URL, user information";
      c.dbType = "sqlserver";
      before = std::string(pick.OneIn(2) ? "sqlserver" : "mssql") + "://sa:";
      written = PercentEncode(p, "?", pick);
      after = "@db1:1433?database=app&driver=ODBC+Driver+18+for+SQL+Server";
      break;
    }
    case 9: {
      c.form = "sqlserver:// URL, query";
      c.dbType = "mssql";
      before = "sqlserver://db1:1433?database=app&user+id=sa&password=";
      written = PercentEncode(p, "&+#", pick);
      after = "&driver=ODBC+Driver+18+for+SQL+Server";
      break;
    }
    case 10: {
      c.form = "oracle:// URL";
      c.dbType = "oracle";
      before = "oracle://scott:";
      written = PercentEncode(p, "?", pick);
      after = "@db1:1521/ORCLPDB1";
      break;
    }
    case 11: {
      c.form = "Oracle easy connect";
      c.dbType = "oracle";
      before = "scott/";
      bool quoted = (p.size() >= 2 && p.front() == '"' && p.back() == '"') || pick.OneIn(3);
      written = quoted ? "\"" + p + "\"" : p;
      after = pick.OneIn(2) ? "@db1:1521/ORCLPDB1" : "@//db1/ORCL";
      break;
    }
    case 12:
    case 13: {
      static const char* const kKeys[] = {"PWD", "Pwd", "Password"};
      c.form = "raw ODBC";
      c.dbType = "odbc";
      before = std::string(pick.OneIn(3) ? ";" : "") + "Driver={PostgreSQL Unicode};Server=127.0.0.1;UID=app;" +
               pick.Of(kKeys) + "=";
      written = OdbcValue(p, pick);
      after = ";Database=app";
      break;
    }
    default: {
      c.form = "SQLite file: URI";
      c.dbType = "sqlite";
      before = "file:app.db?mode=ro&password=";
      written = PercentEncode(p, "&#", pick);
      after = "&cache=shared";
      c.readBack = false;
      break;
    }
  }
  c.text = before + written + after;
  c.passwordBegin = before.size();
  c.passwordEnd = before.size() + written.size();
  return c;
}

// The password as the case's driver reads it from its text; nothing when
// the driver refuses the string (which only the drivers that cannot carry
// every byte in every position may do).
inline std::optional<std::string> ReadPassword(const ConnStrCase& c) {
  if (c.dbType == "postgres") {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(c.text.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return std::nullopt;
    std::optional<std::string> password;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
    }
    PQconninfoFree(options);
    return password;
  }
  if (c.dbType == "mysql") {
    auto dsn = db::driver::ParseMysqlDsn(c.text);
    if (!dsn.ok()) return std::nullopt;
    return dsn->password;
  }
  auto cfg = db::driver::TranslateOdbcConnStr(c.dbType, c.text);
  if (!cfg.ok()) return std::nullopt;
  auto attrs = db::driver::ParseOdbcAttributes(cfg->connStr);
  if (!attrs.ok()) return std::nullopt;
  for (const auto& a : *attrs) {
    std::string key;
    for (char ch : a.key) key += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (key == "pwd" || key == "password") return a.value;
  }
  return std::nullopt;
}

// A run of two bytes of the password as written that shows in `masked`
// although no text around the password explains it; nothing when none does.
inline std::optional<std::string> LeakedPair(const ConnStrCase& c, std::string_view masked,
                                             std::string_view mask) {
  std::string_view text = c.text;
  std::string perfect = std::string(text.substr(0, c.passwordBegin)) + std::string(mask) +
                        std::string(text.substr(c.passwordEnd));
  std::set<std::string_view> explained;
  for (size_t i = 0; i + 2 <= perfect.size(); ++i) explained.insert(std::string_view(perfect).substr(i, 2));
  for (size_t i = c.passwordBegin; i + 2 <= c.passwordEnd; ++i) {
    std::string_view pair = text.substr(i, 2);
    if (!explained.contains(pair) && masked.find(pair) != std::string_view::npos) return std::string(pair);
  }
  return std::nullopt;
}

}  // namespace quorvel::testing
