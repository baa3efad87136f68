// Password masking for the verbose configuration line.
//
// Each reading of the string that some driver could apply marks the byte
// ranges it would take for a secret; the union of those ranges is masked.
// So a string that two drivers would read differently loses whatever either
// of them would call a password, and a reading that goes wrong on an odd
// string can only mask more, never less.
#include "config/conn_str_mask.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quorvel::config {
namespace {

constexpr size_t npos = std::string_view::npos;

// Longer strings are not configuration a person wrote; they are masked
// whole rather than read.
constexpr size_t kMaxReadLength = 16 * 1024;

// A byte range [begin, end) that holds a secret.
struct Span {
  size_t begin;
  size_t end;
};
using Spans = std::vector<Span>;

void Add(Spans& spans, size_t begin, size_t end) {
  if (end > begin) spans.push_back({begin, end});
}

// The white space of libpq (isspace in the C locale).
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsKeyChar(char c) { return IsAlnum(c) || c == '_'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

size_t FindOr(std::string_view s, char c, size_t from, size_t otherwise) {
  size_t at = from <= s.size() ? s.find(c, from) : npos;
  return at == npos ? otherwise : at;
}

// A key that names a secret, whatever its case and punctuation:
// password, PWD, sslpassword, "pass word", client_secret, AccessToken...
bool IsSecretKey(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (IsAlnum(c)) k += Lower(c);
  }
  for (std::string_view word : {"pass", "pwd", "secret", "token"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// The keywords libpq knows (those of recent releases too). A word after a
// password that is none of these is taken for more of the password.
bool IsLibpqKeyword(std::string_view key) {
  static constexpr std::string_view kKeywords[] = {
      "application_name", "channel_binding", "client_encoding", "connect_timeout", "dbname",
      "fallback_application_name", "gssdelegation", "gssencmode", "gsslib", "host", "hostaddr",
      "keepalives", "keepalives_count", "keepalives_idle", "keepalives_interval", "krbsrvname",
      "load_balance_hosts", "max_protocol_version", "min_protocol_version", "oauth_client_id",
      "oauth_client_secret", "oauth_issuer", "oauth_scope", "options", "passfile", "password",
      "port", "replication", "require_auth", "requirepeer", "requiressl", "scram_client_key",
      "scram_server_key", "service", "ssl_max_protocol_version", "ssl_min_protocol_version",
      "sslcert", "sslcertmode", "sslcompression", "sslcrl", "sslcrldir", "sslkey",
      "sslkeylogfile", "sslmode", "sslnegotiation", "sslpassword", "sslrootcert", "sslsni",
      "target_session_attrs", "tcp_user_timeout", "user"};
  return std::find(std::begin(kKeywords), std::end(kKeywords), key) != std::end(kKeywords);
}

// ---------------------------------------------------------------------------
// key=value pairs

enum Syntax : unsigned {
  kLibpq = 1,  // blank-separated, 'quoted', backslash escapes
  kOdbc = 2,   // ";"-separated, {braced} or "quoted" (SQL Server)
  kQuery = 4,  // "&"-separated, as in a URL's query
};

// The end of a libpq value that starts at `v`.
size_t LibpqValueEnd(std::string_view s, size_t v) {
  const size_t n = s.size();
  if (v < n && s[v] == '\'') {
    for (size_t j = v + 1; j < n; ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '\'') {
        return j + 1;
      }
    }
    return n;
  }
  size_t j = v;
  while (j < n && !IsSpace(s[j])) j += s[j] == '\\' ? 2 : 1;
  return std::min(j, n);
}

// Past the words that follow a libpq value at `end` and do not start a pair
// of a known keyword: libpq refuses such a string, and the words are most
// likely the rest of a password written with a blank in it.
size_t LibpqSwallow(std::string_view s, size_t end) {
  const size_t n = s.size();
  while (true) {
    size_t word = SkipSpace(s, end);
    if (word >= n) return end;
    size_t wordEnd = word;
    while (wordEnd < n && !IsSpace(s[wordEnd]) && s[wordEnd] != '=') ++wordEnd;
    size_t eq = SkipSpace(s, wordEnd);
    if (eq < n && s[eq] == '=') {
      if (IsLibpqKeyword(s.substr(word, wordEnd - word))) return end;
      end = LibpqValueEnd(s, SkipSpace(s, eq + 1));
    } else {
      end = wordEnd;
    }
  }
}

// The end of an ODBC or SQL Server value that starts at `v`: the next ";",
// or past a {braced} or quoted value, read both as drivers that take "}}"
// for "}" do and as those that end at the first "}", then on to the next
// ";" (text between a closing brace and ";" is an error, not a new pair).
size_t OdbcValueEnd(std::string_view s, size_t v) {
  const size_t n = s.size();
  size_t end = FindOr(s, ';', v, n);
  if (v >= n || (s[v] != '{' && s[v] != '"' && s[v] != '\'')) return end;
  const char close = s[v] == '{' ? '}' : s[v];
  size_t closed = n;
  for (size_t j = v + 1; j < n; ++j) {
    if (s[j] != close) continue;
    if (j + 1 < n && s[j + 1] == close) {
      ++j;
      continue;
    }
    closed = j + 1;
    break;
  }
  return std::max(end, FindOr(s, ';', closed, n));
}

// Past the elements after a value that hold no "=": no driver reads them as
// pairs, so they are most likely the rest of the value.
size_t SwallowBare(std::string_view s, size_t end, char separator) {
  const size_t n = s.size();
  while (end < n && s[end] == separator) {
    size_t next = FindOr(s, separator, end + 1, n);
    std::string_view element = s.substr(end + 1, next - end - 1);
    if (element.find('=') != npos || element.find_first_not_of(" \t\r\n\f\v") == npos) break;
    end = next;
  }
  return end;
}

// Every `key = value` whose key names a secret, wherever a key may start,
// its value ending as each of `syntaxes` would end it. Pairs inside other
// values are read too: a reading that finds one there can only mask more.
void KeyValueSpans(std::string_view s, unsigned syntaxes, Spans& spans) {
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    if (!IsKeyChar(s[i]) || (i > 0 && IsKeyChar(s[i - 1]))) continue;
    size_t keyEnd = i;
    while (keyEnd < n && IsKeyChar(s[keyEnd])) ++keyEnd;
    size_t eq = SkipSpace(s, keyEnd);
    if (eq >= n || s[eq] != '=' || !IsSecretKey(s.substr(i, keyEnd - i))) continue;
    size_t v = SkipSpace(s, eq + 1);
    size_t end = v;
    if (syntaxes & kLibpq) end = std::max(end, LibpqSwallow(s, LibpqValueEnd(s, v)));
    if (syntaxes & kOdbc) end = std::max(end, SwallowBare(s, OdbcValueEnd(s, v), ';'));
    if (syntaxes & kQuery) end = std::max(end, SwallowBare(s, FindOr(s, '&', v, n), '&'));
    // Only libpq skips the blanks before a value; to ODBC they are part of it.
    Add(spans, syntaxes == kLibpq ? v : eq + 1, end);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query parameter's name as the URL parsers decode it.
std::string DecodeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
      i += 2;
    } else {
      out += name[i] == '+' ? ' ' : name[i];
    }
  }
  return out;
}

// The "&"-separated parameters from `from` on, names percent-decoded.
void QuerySpans(std::string_view s, size_t from, Spans& spans) {
  const size_t n = s.size();
  for (size_t i = from; i < n;) {
    size_t amp = FindOr(s, '&', i, n);
    std::string_view pair = s.substr(i, amp - i);
    if (size_t eq = pair.find('='); eq != npos && IsSecretKey(DecodeName(pair.substr(0, eq)))) {
      Add(spans, i + eq + 1, SwallowBare(s, amp, '&'));
    }
    i = amp + 1;
  }
}

// True when `s` begins like "key=", "User ID =" or ";PWD=": a string of
// key=value pairs rather than a user@address form.
bool LooksLikeKeyValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (IsSpace(s[i]) || s[i] == ';')) ++i;
  size_t start = i;
  while (i < s.size() && (IsKeyChar(s[i]) || s[i] == ' ' || s[i] == '.' || s[i] == '-')) ++i;
  i = SkipSpace(s, i);
  return i > start && i < s.size() && s[i] == '=';
}

// ---------------------------------------------------------------------------
// URLs

// The URL whose authority starts at `start` (just past "://"). Where its
// user information ends depends on the parser: libpq takes the first "@"
// before any "/"; the mysql driver the last "@" before the first of "/?#";
// the SQL Server and Oracle drivers the last "@" before the first "?". The
// latest of these ends it here, whatever the scheme: a password with an
// unencoded "/" makes libpq refuse the URL, but it is still a password.
// Returns whether it found a password there.
bool UrlSpans(std::string_view s, size_t start, Spans& spans) {
  const size_t n = s.size();
  size_t at = npos;
  auto later = [&at](size_t candidate) {
    if (candidate != npos && (at == npos || candidate > at)) at = candidate;
  };
  auto lastAtBefore = [&](size_t stop) {
    size_t found = s.substr(start, (stop == npos ? n : stop) - start).rfind('@');
    return found == npos ? npos : start + found;
  };
  if (size_t first = s.find_first_of("@/", start); first != npos && s[first] == '@') later(first);
  later(lastAtBefore(s.find_first_of("/?#", start)));
  later(lastAtBefore(s.find('?', start)));
  bool found = false;
  if (at != npos) {
    size_t colon = s.find(':', start);
    found = colon < at;
    if (found) Add(spans, colon + 1, at);
  }
  size_t query = s.find('?', at == npos ? start : at + 1);
  if (query != npos) QuerySpans(s, query + 1, spans);
  return found;
}

// Where the authority of a URL begins ("scheme://"), if `s` is one.
size_t UrlAuthorityStart(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (IsAlnum(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
  if (i == 0 || !s.substr(i).starts_with("://")) return npos;
  return i + 3;
}

// ---------------------------------------------------------------------------
// user:password@... (MySQL) and user/password@... (Oracle)

// Whether the text after an "@" reads as "[proto[(address)]]/dbname[?...]",
// the shape the mysql driver looks for when it picks its "@".
bool MysqlRestShaped(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && IsAlnum(rest[i])) ++i;
  if (i < rest.size() && rest[i] == '(') {
    size_t close = rest.find(')', i + 1);
    if (close == npos) return false;
    i = close + 1;
  }
  if (i >= rest.size() || rest[i] != '/') return false;
  std::string_view tail = rest.substr(i + 1);
  return tail.substr(0, tail.find('?')).find('/') == npos;
}

enum class Driver { kPostgres, kMysql, kSqlServer, kOracle, kOdbc, kSqlite, kUnknown };

Driver DriverOf(std::string_view dbType) {
  if (dbType == "postgres") return Driver::kPostgres;
  if (dbType == "mysql") return Driver::kMysql;
  if (dbType == "mssql" || dbType == "sqlserver") return Driver::kSqlServer;
  if (dbType == "oracle") return Driver::kOracle;
  if (dbType == "odbc") return Driver::kOdbc;
  if (dbType == "sqlite") return Driver::kSqlite;
  return Driver::kUnknown;
}

void AtFormSpans(std::string_view s, Driver driver, Spans& spans) {
  const size_t last = s.rfind('@');
  if (last == npos) return;
  // MySQL: the last "@" whose rest has the DSN's shape (the parser tries
  // them from the last backwards), or the last of all when none has it.
  size_t shaped = npos;
  for (size_t p = last; p != npos; p = p == 0 ? npos : s.rfind('@', p - 1)) {
    if (MysqlRestShaped(s.substr(p + 1))) {
      shaped = p;
      break;
    }
  }
  // Oracle: the user ends at the first "/", the password at the last "@".
  const size_t slash = s.find('/');
  const bool oracleCreds = slash < last;
  if (driver != Driver::kOracle || !oracleCreds) {
    size_t at = shaped != npos ? shaped : last;
    size_t colon = s.find(':');
    if (colon < at) Add(spans, colon + 1, at);
    if (size_t query = s.find('?', at + 1); query != npos) QuerySpans(s, query + 1, spans);
  }
  if ((driver != Driver::kMysql || shaped == npos) && oracleCreds) {
    Add(spans, slash + 1, last);
    if (size_t query = s.find('?', last + 1); query != npos) QuerySpans(s, query + 1, spans);
  }
}

// ---------------------------------------------------------------------------

std::string Render(std::string_view s, Spans spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].begin;
    size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
    out.append(s.substr(copied, begin - copied));
    out.append(kPasswordMask);
    copied = end;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string MaskConnStr(std::string_view connStr, std::string_view dbType) {
  const std::string_view s = connStr;
  if (s.size() > kMaxReadLength) return std::string(kPasswordMask);
  const Driver driver = DriverOf(dbType);
  const bool semicolons = s.find(';') != npos;
  Spans spans;

  if (size_t start = UrlAuthorityStart(s); start != npos) {
    UrlSpans(s, start, spans);
    KeyValueSpans(s, semicolons ? kQuery | kOdbc : kQuery, spans);
    // "app://pa55@tcp(db)/app" is no URL but a user name and a password
    // that starts with "//" (which the mysql driver refuses as an unknown
    // scheme; a password all the same). Only "mysql://" is its URL.
    const bool mysqlUrl =
        start == 8 && std::equal(s.begin(), s.begin() + 5, "mysql", [](char a, char b) { return Lower(a) == b; });
    if (driver == Driver::kUnknown || (driver == Driver::kMysql && !mysqlUrl)) AtFormSpans(s, driver, spans);
    return Render(s, std::move(spans));
  }
  // A URL further inside (a value, or behind a prefix such as "jdbc:").
  bool urlPassword = false;
  for (size_t p = s.find("://"); p != npos; p = s.find("://", p + 3)) {
    urlPassword = UrlSpans(s, p + 3, spans) || urlPassword;
  }

  unsigned syntaxes = 0;
  switch (driver) {
    case Driver::kPostgres: syntaxes = kLibpq; break;
    case Driver::kSqlServer:
    case Driver::kOdbc: syntaxes = kOdbc; break;
    case Driver::kMysql:
    case Driver::kOracle:
    case Driver::kSqlite: syntaxes = kQuery; break;
    case Driver::kUnknown:
      syntaxes = kLibpq;
      if (s.find('&') != npos) syntaxes |= kQuery;
      break;
  }
  if (semicolons) syntaxes |= kOdbc;
  KeyValueSpans(s, syntaxes, spans);

  // The user@address forms, unless the string is plainly something else:
  // key=value pairs, or a URL behind a prefix, for a driver that reads
  // neither user@address form.
  const bool atForms = driver == Driver::kMysql || driver == Driver::kOracle || driver == Driver::kUnknown;
  if (atForms || !(LooksLikeKeyValue(s) || urlPassword)) AtFormSpans(s, driver, spans);
  if (s.starts_with("file:")) {
    if (size_t query = s.find('?'); query != npos) QuerySpans(s, query + 1, spans);
  }
  return Render(s, std::move(spans));
}

}  // namespace quorvel::config
