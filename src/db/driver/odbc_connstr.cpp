// Translation of the SQL Server and Oracle connection-string forms into ODBC
// connection strings, and the syntax check of raw ODBC strings. The forms
// are described in odbc_connstr.hpp.
#include "db/driver/odbc_connstr.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>

namespace quorvel::db::driver {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

Status Fail(std::string_view form, std::string_view what) {
  return Status::Error(std::string(form) + " connection string: " + std::string(what));
}

// Error texts quote no part of the string (a password misread as a key or
// an address would be shown): a parameter is named by its place, a
// reserved keyword by its own spelling.
std::string Nth(int index) { return "parameter " + std::to_string(index); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Decimal number in [lo, hi]; nullopt otherwise.
std::optional<int> ParseNumber(std::string_view s, int lo, int hi) {
  s = Trim(s);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsBlank` for query strings.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A host name or address as it may stand in Server=/DBQ=: no characters
// that the connection-string or server syntaxes give a meaning.
bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
           c == '%' || static_cast<unsigned char>(c) >= 0x80;
  });
}

bool ValidInstance(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// A keyword handed through to the ODBC driver as written.
bool ValidKeyword(std::string_view k) {
  if (k.empty() || IsBlank(k.front()) || IsBlank(k.back())) return false;
  return std::none_of(k.begin(), k.end(), [](char c) {
    return c == '=' || c == ';' || c == '{' || c == '}' || c == '\0';
  });
}

// Keywords that would make the driver manager read another data source or
// driver; they cannot come in through the translated forms.
bool ReservedKeyword(std::string_view k) {
  return IEquals(k, "dsn") || IEquals(k, "filedsn") || IEquals(k, "savefile") || IEquals(k, "driver");
}

// The output: keyword=value pairs in order, a later value for the same
// keyword (case-insensitive) replacing the earlier one in place.
class AttrList {
 public:
  // A keyword this translation writes itself.
  void SetOurs(std::string_view key, std::string value) {
    ours_.insert(std::string(key));
    Set(key, std::move(value));
  }
  void Set(std::string_view key, std::string value) {
    for (auto& a : attrs_) {
      if (IEquals(a.key, key)) {
        a.value = std::move(value);
        return;
      }
    }
    attrs_.push_back({std::string(key), std::move(value)});
  }
  StatusOr<std::string> Render(OdbcQuoting quoting) const {
    std::string out;
    for (const auto& a : attrs_) {
      // The driver name is braced by custom even when it needs no braces.
      bool isDriver = IEquals(a.key, "Driver");
      // A keyword of the client's own is not named: it could be a piece of
      // a misplaced password.
      StatusOr<std::string> v = QuoteOdbcValue(a.value, quoting, ours_.contains(a.key) ? a.key : "a keyword");
      if (!v.ok()) return v.status();
      if (!out.empty()) out += ';';
      out += a.key;
      out += '=';
      if (isDriver && (v->empty() || v->front() != '{') && a.value.find('}') == std::string::npos) {
        out += '{' + *v + '}';
      } else {
        out += *v;
      }
    }
    return out;
  }

 private:
  std::vector<OdbcAttribute> attrs_;
  std::set<std::string> ours_;
};

// ---------------------------------------------------------------------------
// SQL Server

struct SqlServerSettings {
  std::string host;
  std::optional<int> port;
  std::string instance;
  std::optional<std::string> user, password, database, app, workstation;
  std::optional<std::string> encrypt, trust, trusted;  // normalised: on/off/strict, yes/no
  std::string driver = std::string(kDefaultSqlServerOdbcDriver);
  int loginTimeout = kDefaultLoginTimeoutSeconds;
  std::vector<OdbcAttribute> extra;  // handed through
};

constexpr std::string_view kSqlServerForm = "sqlserver";

std::optional<bool> ParseBool(std::string_view v) {
  std::string l = Lower(Trim(v));
  if (l == "true" || l == "yes" || l == "1" || l == "on") return true;
  if (l == "false" || l == "no" || l == "0" || l == "off") return false;
  return std::nullopt;
}

// Parses "host[\instance][,port]" with an optional "tcp:" prefix.
Status ParseServerSpec(std::string_view spec, SqlServerSettings& s) {
  spec = Trim(spec);
  for (std::string_view proto : {"np:", "lpc:", "admin:", "via:"}) {
    if (IStartsWith(spec, proto)) {
      return Fail(kSqlServerForm, "only TCP connections are supported (the server names a pipe or shared memory)");
    }
  }
  if (IStartsWith(spec, "tcp:")) spec.remove_prefix(4);
  std::string_view hostPart = spec;
  if (size_t comma = spec.rfind(','); comma != std::string_view::npos) {
    std::optional<int> port = ParseNumber(spec.substr(comma + 1), 1, 65535);
    if (!port) return Fail(kSqlServerForm, "the port of the server (after \",\") is not a number from 1 to 65535");
    s.port = port;
    hostPart = spec.substr(0, comma);
  }
  if (size_t slash = hostPart.find('\\'); slash != std::string_view::npos) {
    s.instance = std::string(Trim(hostPart.substr(slash + 1)));
    hostPart = hostPart.substr(0, slash);
    if (!ValidInstance(s.instance)) {
      return Fail(kSqlServerForm, "the instance name of the server (after \"\\\") is not valid");
    }
  }
  hostPart = Trim(hostPart);
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  }
  if (hostPart == "." || IEquals(hostPart, "(local)")) hostPart = "localhost";
  if (!ValidHost(hostPart)) return Fail(kSqlServerForm, "the server is not a valid host name");
  s.host = std::string(hostPart);
  return Status::Ok();
}

// Applies one parameter (ADO key or URL query key). Keys are matched
// case-insensitively; anything unknown is kept for the ODBC driver.
Status ApplySqlServerParam(int index, std::string_view rawKey, std::string value, SqlServerSettings& s,
                           bool fromUrl) {
  std::string key = Lower(Trim(rawKey));
  if (key.empty()) return Fail(kSqlServerForm, "a parameter has an empty name");
  if (key == "server" || key == "data source" || key == "address" || key == "addr" || key == "network address") {
    if (fromUrl) return Fail(kSqlServerForm, "the server is given in the URL's host part, not as a parameter");
    return ParseServerSpec(value, s);
  }
  if (key == "port") {
    std::optional<int> port = ParseNumber(value, 1, 65535);
    if (!port) return Fail(kSqlServerForm, "the port is not a number from 1 to 65535");
    s.port = port;
  } else if (key == "user id" || key == "uid" || key == "user" || key == "username" || key == "user name") {
    s.user = std::move(value);
  } else if (key == "password" || key == "pwd") {
    s.password = std::move(value);
  } else if (key == "database" || key == "initial catalog") {
    s.database = std::move(value);
  } else if (key == "encrypt") {
    std::string l = Lower(Trim(value));
    if (l == "strict") {
      s.encrypt = "strict";
    } else if (l == "mandatory" || l == "require" || l == "required") {
      s.encrypt = "on";
    } else if (l == "optional" || l == "disable") {
      s.encrypt = "off";
    } else if (std::optional<bool> b = ParseBool(l)) {
      s.encrypt = *b ? "on" : "off";
    } else {
      return Fail(kSqlServerForm, "encrypt is not one of true, false, strict");
    }
  } else if (key == "trustservercertificate" || key == "trust server certificate") {
    std::optional<bool> b = ParseBool(value);
    if (!b) return Fail(kSqlServerForm, "TrustServerCertificate is not true or false");
    s.trust = *b ? "yes" : "no";
  } else if (key == "integrated security" || key == "trusted_connection") {
    std::optional<bool> b = IEquals(Trim(value), "sspi") ? std::optional<bool>(true) : ParseBool(value);
    if (!b) return Fail(kSqlServerForm, "Integrated Security is not true, false or sspi");
    if (*b) {
      s.trusted = "Yes";
    } else {
      s.trusted.reset();
    }
  } else if (key == "connection timeout" || key == "connect timeout" || key == "timeout" ||
             key == "dial timeout" || key == "logintimeout" || key == "login timeout") {
    std::optional<int> t = ParseNumber(value, 0, 1'000'000);
    if (!t) return Fail(kSqlServerForm, "the connection timeout is not a number of seconds");
    s.loginTimeout = *t;
  } else if (key == "app name" || key == "application name" || key == "app") {
    s.app = std::move(value);
  } else if (key == "workstation id" || key == "wsid") {
    s.workstation = std::move(value);
  } else if (key == "driver") {
    std::string_view d = Trim(value);
    if (d.size() >= 2 && d.front() == '{' && d.back() == '}') d = d.substr(1, d.size() - 2);
    if (d.empty()) return Fail(kSqlServerForm, "the driver parameter is empty");
    s.driver = std::string(d);
  } else if (key == "instance") {
    if (!ValidInstance(Trim(value))) return Fail(kSqlServerForm, "the instance name is not valid");
    s.instance = std::string(Trim(value));
  } else if (key == "pooling" || key == "max pool size" || key == "min pool size" ||
             key == "connection lifetime" || key == "load balance timeout" || key == "enlist" ||
             key == "persist security info") {
    // Settings of a client-side pool; this server keeps its own.
  } else {
    std::string_view k = Trim(rawKey);
    if (ReservedKeyword(k)) {
      return Fail(kSqlServerForm, "the keyword " + Upper(k) + " cannot be set here");
    }
    if (!ValidKeyword(k)) return Fail(kSqlServerForm, "the name of " + Nth(index) + " is not a valid ODBC keyword");
    s.extra.push_back({std::string(k), std::move(value)});
  }
  return Status::Ok();
}

// Splits "user[:password]" of a URL and decodes both.
Status ParseUserInfo(std::string_view info, std::string_view form, std::optional<std::string>& user,
                     std::optional<std::string>& password) {
  size_t colon = info.find(':');
  std::optional<std::string> u = PercentDecode(info.substr(0, colon), false);
  if (!u) return Fail(form, "bad percent-encoding in the user name");
  user = std::move(*u);
  if (colon != std::string_view::npos) {
    std::optional<std::string> p = PercentDecode(info.substr(colon + 1), false);
    if (!p) return Fail(form, "bad percent-encoding in the password");
    password = std::move(*p);
  }
  return Status::Ok();
}

// "host[:port]" of a URL, IPv6 in brackets. `port` is left unset when absent.
Status ParseUrlHostPort(std::string_view hp, std::string_view form, std::string& host, std::optional<int>& port) {
  std::string_view portText;
  bool hasPort = false;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Fail(form, "unterminated '[' in the host");
    host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(form, "unexpected text after the bracketed host");
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      portText = hp.substr(colon + 1);
      hasPort = true;
      hp = hp.substr(0, colon);
    }
    std::optional<std::string> h = PercentDecode(hp, false);
    if (!h) return Fail(form, "bad percent-encoding in the host");
    host = std::move(*h);
  }
  if (hasPort) {
    port = ParseNumber(portText, 1, 65535);
    if (!port) return Fail(form, "the port is not a number from 1 to 65535");
  }
  if (!ValidHost(host)) return Fail(form, "the host is not a valid host name");
  return Status::Ok();
}

// Splits "k=v&k=v" and hands each decoded pair, with its place, to `apply`.
template <typename Apply>
Status ForEachQueryParam(std::string_view query, std::string_view form, Apply apply) {
  int index = 0;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    ++index;
    size_t eq = pair.find('=');
    std::optional<std::string> k = PercentDecode(pair.substr(0, eq), true);
    if (!k) return Fail(form, "bad percent-encoding in a parameter name");
    std::optional<std::string> v = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) return Fail(form, "bad percent-encoding in the value of " + Nth(index));
    if (eq == std::string_view::npos) return Fail(form, Nth(index) + " has no '='");
    if (Status st = apply(index, *k, std::move(*v)); !st.ok()) return st;
  }
  return Status::Ok();
}

Status ParseSqlServerUrl(std::string_view s, SqlServerSettings& out) {
  size_t schemeEnd = s.find("://");
  std::string_view rest = s.substr(schemeEnd + 3);
  size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  rest = rest.substr(0, q);
  size_t at = rest.rfind('@');
  std::string_view authority = rest;
  if (at != std::string_view::npos) {
    if (Status st = ParseUserInfo(rest.substr(0, at), kSqlServerForm, out.user, out.password); !st.ok()) return st;
    authority = rest.substr(at + 1);
  }
  std::string_view path;
  if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
    path = authority.substr(slash + 1);
    authority = authority.substr(0, slash);
  }
  if (authority.empty()) return Fail(kSqlServerForm, "no host in the URL");
  if (Status st = ParseUrlHostPort(authority, kSqlServerForm, out.host, out.port); !st.ok()) return st;
  if (!path.empty()) {
    std::optional<std::string> inst = PercentDecode(path, false);
    if (!inst || !ValidInstance(*inst)) return Fail(kSqlServerForm, "the instance name (the URL's path) is not valid");
    out.instance = std::move(*inst);
  }
  return ForEachQueryParam(query, kSqlServerForm, [&](int index, const std::string& k, std::string v) {
    return ApplySqlServerParam(index, k, std::move(v), out, true);
  });
}

// The ADO form: key=value pairs separated by ';'.
Status ParseSqlServerAdo(std::string_view s, SqlServerSettings& out) {
  size_t i = 0, n = s.size();
  int index = 0;
  bool sawServer = false;
  while (i < n) {
    while (i < n && (IsBlank(s[i]) || s[i] == ';')) ++i;
    if (i >= n) break;
    ++index;
    // Key: up to '='; "==" stands for a '=' inside the key.
    std::string key;
    while (i < n && s[i] != ';') {
      if (s[i] == '=') {
        if (i + 1 < n && s[i + 1] == '=') {
          key += '=';
          i += 2;
          continue;
        }
        break;
      }
      key += s[i++];
    }
    if (i >= n || s[i] != '=') {
      return Fail(kSqlServerForm, "element " + std::to_string(index) + " is not of the form key=value");
    }
    ++i;  // '='
    while (i < n && IsBlank(s[i])) ++i;
    std::string value;
    if (i < n && (s[i] == '"' || s[i] == '\'' || s[i] == '{')) {
      char open = s[i];
      char close = open == '{' ? '}' : open;
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == close) {
          if (i + 1 < n && s[i + 1] == close) {
            value += close;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += s[i++];
      }
      if (!closed) {
        return Fail(kSqlServerForm, "the value of " + Nth(index) + " has no closing " + std::string(1, close));
      }
      while (i < n && IsBlank(s[i])) ++i;
      if (i < n && s[i] != ';') {
        return Fail(kSqlServerForm, "unexpected text after the quoted value of " + Nth(index));
      }
    } else {
      size_t start = i;
      while (i < n && s[i] != ';') ++i;
      value = std::string(Trim(s.substr(start, i - start)));
    }
    std::string lk = Lower(Trim(key));
    if (lk == "server" || lk == "data source" || lk == "address" || lk == "addr" || lk == "network address") {
      sawServer = true;
    }
    if (Status st = ApplySqlServerParam(index, key, std::move(value), out, false); !st.ok()) return st;
  }
  if (!sawServer) return Fail(kSqlServerForm, "no server (server=host[,port])");
  return Status::Ok();
}

bool IsFreeTds(std::string_view driver) {
  std::string l = Lower(driver);
  return l.find("freetds") != std::string::npos || l.find("libtdsodbc") != std::string::npos;
}

StatusOr<OdbcConnectConfig> TranslateSqlServer(std::string_view connStr) {
  SqlServerSettings s;
  std::string_view t = Trim(connStr);
  if (t.empty()) return Fail(kSqlServerForm, "empty");
  Status st = (IStartsWith(t, "sqlserver://") || IStartsWith(t, "mssql://")) ? ParseSqlServerUrl(t, s)
                                                                             : ParseSqlServerAdo(t, s);
  if (!st.ok()) return st;

  AttrList attrs;
  attrs.SetOurs("Driver", s.driver);
  OdbcQuoting quoting;
  if (IsFreeTds(s.driver)) {
    quoting = OdbcQuoting::kNoEscapes;
    if (!s.instance.empty() && !s.port) {
      attrs.SetOurs("Server", s.host + "\\" + s.instance);
    } else {
      attrs.SetOurs("Server", s.host);
      attrs.SetOurs("Port", std::to_string(s.port.value_or(1433)));
    }
    if (s.database) attrs.SetOurs("Database", *s.database);
    if (s.user) attrs.SetOurs("UID", *s.user);
    if (s.password) attrs.SetOurs("PWD", *s.password);
    attrs.SetOurs("TDS_Version", "7.4");
    attrs.SetOurs("ClientCharset", "UTF-8");
    if (s.encrypt) {
      if (*s.encrypt == "strict") {
        return Fail(kSqlServerForm,
                    "encrypt=strict is not supported by the FreeTDS driver; use Microsoft's driver "
                    "(driver=ODBC Driver 18 for SQL Server)");
      }
      attrs.SetOurs("Encryption", *s.encrypt == "on" ? "require" : "off");
    }
    // FreeTDS checks the server's certificate only when freetds.conf names a
    // "ca file"; TrustServerCertificate has no keyword of its own there.
    if (s.trusted) attrs.SetOurs("Trusted_Connection", *s.trusted);
  } else {
    quoting = OdbcQuoting::kStandard;
    std::string server = "tcp:" + s.host;
    if (s.host.find(':') != std::string::npos) server = "tcp:[" + s.host + "]";
    if (!s.instance.empty() && !s.port) {
      server += "\\" + s.instance;
    } else {
      server += "," + std::to_string(s.port.value_or(1433));
    }
    attrs.SetOurs("Server", server);
    if (s.database) attrs.SetOurs("Database", *s.database);
    if (s.user) attrs.SetOurs("UID", *s.user);
    if (s.password) attrs.SetOurs("PWD", *s.password);
    if (s.encrypt) attrs.SetOurs("Encrypt", *s.encrypt == "strict" ? "strict" : (*s.encrypt == "on" ? "yes" : "no"));
    if (s.trust) attrs.SetOurs("TrustServerCertificate", *s.trust);
    if (s.trusted) attrs.SetOurs("Trusted_Connection", *s.trusted);
  }
  if (s.app) attrs.SetOurs("APP", *s.app);
  if (s.workstation) attrs.SetOurs("WSID", *s.workstation);
  for (auto& e : s.extra) attrs.Set(e.key, e.value);

  StatusOr<std::string> rendered = attrs.Render(quoting);
  if (!rendered.ok()) return rendered.status();
  OdbcConnectConfig cfg;
  cfg.connStr = std::move(*rendered);
  cfg.driverName = s.driver;
  cfg.loginTimeoutSeconds = s.loginTimeout;
  return cfg;
}

// ---------------------------------------------------------------------------
// Oracle

constexpr std::string_view kOracleForm = "oracle";

struct OracleSettings {
  std::optional<std::string> user, password;
  std::string dbq;
  std::string driver = std::string(kDefaultOracleOdbcDriver);
  int loginTimeout = kDefaultLoginTimeoutSeconds;
  std::vector<OdbcAttribute> extra;
};

Status ApplyOracleParam(int index, const std::string& rawKey, std::string value, OracleSettings& s) {
  std::string key = Lower(Trim(rawKey));
  if (key == "driver") {
    std::string_view d = Trim(value);
    if (d.size() >= 2 && d.front() == '{' && d.back() == '}') d = d.substr(1, d.size() - 2);
    if (d.empty()) return Fail(kOracleForm, "the driver parameter is empty");
    s.driver = std::string(d);
  } else if (key == "connection timeout" || key == "connect timeout" || key == "timeout" || key == "login timeout") {
    std::optional<int> t = ParseNumber(value, 0, 1'000'000);
    if (!t) return Fail(kOracleForm, "the connection timeout is not a number of seconds");
    s.loginTimeout = *t;
  } else {
    std::string_view k = Trim(rawKey);
    if (ReservedKeyword(k) || IEquals(k, "dbq") || IEquals(k, "uid") || IEquals(k, "pwd")) {
      return Fail(kOracleForm, "the keyword " + Upper(k) + " cannot be set as a parameter");
    }
    if (!ValidKeyword(k)) return Fail(kOracleForm, "the name of " + Nth(index) + " is not a valid ODBC keyword");
    s.extra.push_back({std::string(k), std::move(value)});
  }
  return Status::Ok();
}

Status ParseOracleUrl(std::string_view s, OracleSettings& out) {
  std::string_view rest = s.substr(s.find("://") + 3);
  size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  rest = rest.substr(0, q);
  size_t at = rest.rfind('@');
  std::string_view authority = rest;
  if (at != std::string_view::npos) {
    if (Status st = ParseUserInfo(rest.substr(0, at), kOracleForm, out.user, out.password); !st.ok()) return st;
    authority = rest.substr(at + 1);
  }
  std::string_view service;
  if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
    service = authority.substr(slash + 1);
    authority = authority.substr(0, slash);
  }
  if (authority.empty()) return Fail(kOracleForm, "no host in the URL");
  std::string host;
  std::optional<int> port;
  if (Status st = ParseUrlHostPort(authority, kOracleForm, host, port); !st.ok()) return st;
  std::optional<std::string> svc = PercentDecode(service, false);
  if (!svc) return Fail(kOracleForm, "bad percent-encoding in the service name");
  if (svc->find_first_of(";{}() \t") != std::string::npos) {
    return Fail(kOracleForm, "the service name (the URL's path) is not valid");
  }
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out.dbq = "//" + h + ":" + std::to_string(port.value_or(1521));
  if (!svc->empty()) out.dbq += "/" + *svc;
  return ForEachQueryParam(query, kOracleForm, [&](int index, const std::string& k, std::string v) {
    return ApplyOracleParam(index, k, std::move(v), out);
  });
}

// user/password@connect_identifier[?driver=...]; the password may be in
// double quotes, the identifier is an easy-connect address or a tnsnames
// alias and goes to DBQ unchanged.
Status ParseOracleEasyConnect(std::string_view s, OracleSettings& out) {
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) {
    return Fail(kOracleForm, "expected oracle://user:password@host:port/service or user/password@host:port/service");
  }
  std::string_view creds = s.substr(0, at);
  std::string_view target = Trim(s.substr(at + 1));
  size_t slash = creds.find('/');
  std::string_view user = Trim(creds.substr(0, slash));
  auto unquote = [](std::string_view v) {
    return v.size() >= 2 && v.front() == '"' && v.back() == '"' ? v.substr(1, v.size() - 2) : v;
  };
  if (!user.empty()) out.user = std::string(unquote(user));
  if (slash != std::string_view::npos) out.password = std::string(unquote(creds.substr(slash + 1)));
  std::string_view query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (target.empty()) return Fail(kOracleForm, "nothing after '@' (expected host:port/service)");
  if (target.find_first_of(";{}") != std::string_view::npos || target.find_first_of(" \t") != std::string_view::npos) {
    return Fail(kOracleForm, "the address after '@' is not valid");
  }
  bool easyConnect = target.find_first_of(":/") != std::string_view::npos;
  out.dbq = easyConnect && target.substr(0, 2) != "//" ? "//" + std::string(target) : std::string(target);
  return ForEachQueryParam(query, kOracleForm, [&](int index, const std::string& k, std::string v) {
    return ApplyOracleParam(index, k, std::move(v), out);
  });
}

StatusOr<OdbcConnectConfig> TranslateOracle(std::string_view connStr) {
  OracleSettings s;
  std::string_view t = Trim(connStr);
  if (t.empty()) return Fail(kOracleForm, "empty");
  Status st = IStartsWith(t, "oracle://") ? ParseOracleUrl(t, s) : ParseOracleEasyConnect(t, s);
  if (!st.ok()) return st;
  AttrList attrs;
  attrs.SetOurs("Driver", s.driver);
  attrs.SetOurs("DBQ", s.dbq);
  if (s.user) attrs.SetOurs("UID", *s.user);
  if (s.password) attrs.SetOurs("PWD", *s.password);
  for (auto& e : s.extra) attrs.Set(e.key, e.value);
  StatusOr<std::string> rendered = attrs.Render(OdbcQuoting::kNoEscapes);
  if (!rendered.ok()) return rendered.status();
  OdbcConnectConfig cfg;
  cfg.connStr = std::move(*rendered);
  cfg.driverName = s.driver;
  cfg.loginTimeoutSeconds = s.loginTimeout;
  return cfg;
}

// ---------------------------------------------------------------------------
// Raw ODBC

StatusOr<OdbcConnectConfig> TranslateRaw(std::string_view connStr) {
  if (Trim(connStr).empty()) return Fail("odbc", "empty");
  StatusOr<std::vector<OdbcAttribute>> attrs = ParseOdbcAttributes(connStr);
  if (!attrs.ok()) return attrs.status();
  OdbcConnectConfig cfg;
  cfg.connStr = std::string(connStr);
  for (const auto& a : *attrs) {
    if (IEquals(Trim(a.key), "driver")) cfg.driverName = a.value;
  }
  return cfg;
}

}  // namespace

StatusOr<std::vector<OdbcAttribute>> ParseOdbcAttributes(std::string_view s) {
  std::vector<OdbcAttribute> out;
  if (s.find('\0') != std::string_view::npos) return Fail("odbc", "contains a NUL character");
  size_t i = 0, n = s.size();
  int index = 0;
  while (i < n) {
    while (i < n && (IsBlank(s[i]) || s[i] == ';')) ++i;
    if (i >= n) break;
    ++index;
    size_t keyStart = i;
    while (i < n && s[i] != '=' && s[i] != ';') ++i;
    if (i >= n || s[i] != '=') {
      return Fail("odbc", "element " + std::to_string(index) + " is not of the form keyword=value");
    }
    std::string key(s.substr(keyStart, i - keyStart));
    if (Trim(key).empty()) return Fail("odbc", "element " + std::to_string(index) + " has an empty keyword");
    if (key.find_first_of("{}") != std::string::npos) {
      return Fail("odbc", "element " + std::to_string(index) + " has a brace in its keyword");
    }
    ++i;  // '='
    std::string value;
    if (i < n && s[i] == '{') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '}') {
          if (i + 1 < n && s[i + 1] == '}') {
            value += '}';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += s[i++];
      }
      if (!closed) return Fail("odbc", "the value of element " + std::to_string(index) + " has no closing '}'");
      while (i < n && IsBlank(s[i])) ++i;
      if (i < n && s[i] != ';') {
        return Fail("odbc", "unexpected text after the braced value of element " + std::to_string(index));
      }
    } else {
      size_t start = i;
      while (i < n && s[i] != ';') ++i;
      value = std::string(s.substr(start, i - start));
    }
    out.push_back({std::move(key), std::move(value)});
  }
  return out;
}

StatusOr<std::string> QuoteOdbcValue(std::string_view value, OdbcQuoting quoting, std::string_view what) {
  if (value.find('\0') != std::string_view::npos) {
    return Status::Error("the value of " + std::string(what) + " contains a NUL character");
  }
  bool hasSemicolon = value.find(';') != std::string_view::npos;
  bool hasClose = value.find('}') != std::string_view::npos;
  bool opensBrace = !value.empty() && value.front() == '{';
  bool outerBlank = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
  if (quoting == OdbcQuoting::kStandard) {
    bool hasOpen = value.find('{') != std::string_view::npos;
    if (!hasSemicolon && !hasClose && !hasOpen && !outerBlank) return std::string(value);
    std::string out = "{";
    for (char c : value) {
      out += c;
      if (c == '}') out += '}';
    }
    out += '}';
    return out;
  }
  // No escapes: a braced value ends at its first '}', so a '}' may only
  // appear unbraced, where the value ends at the first ';'.
  if (!hasSemicolon && !opensBrace && !outerBlank) return std::string(value);
  if (!hasClose) return "{" + std::string(value) + "}";
  return Status::Error("the value of " + std::string(what) +
                       " cannot be passed to this ODBC driver: it holds a '}' together with a ';', a leading "
                       "'{' or outer blanks, which the driver cannot read back");
}

StatusOr<OdbcConnectConfig> TranslateOdbcConnStr(std::string_view driverName, std::string_view connStr) {
  if (driverName == "mssql" || driverName == "sqlserver") return TranslateSqlServer(connStr);
  if (driverName == "oracle") return TranslateOracle(connStr);
  if (driverName == "odbc") return TranslateRaw(connStr);
  return Status::Error("unknown ODBC driver name \"" + std::string(driverName) + "\"");
}

}  // namespace quorvel::db::driver
