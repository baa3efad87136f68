// Password masking for the verbose configuration line. Works on the text
// alone (no driver is asked), so it must recognise every form the drivers
// accept; where a string could be read two ways, the reading that hides more
// wins.
#include "config/conn_str_mask.hpp"

#include <optional>

namespace quorvel::config {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSecretKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k == "pwd" || k == "passwd" || k.ends_with("password");
}

// The end of the value that starts at `i`: past the closing brace or quote
// of a braced or quoted value (doubled closers and, in quotes, backslashes
// escape), else at the first of `terminators`. An unterminated value runs
// to the end.
size_t ValueEnd(std::string_view s, size_t i, std::string_view terminators) {
  const size_t n = s.size();
  if (i >= n) return n;
  char open = s[i];
  if (open == '{' || open == '\'' || open == '"') {
    char close = open == '{' ? '}' : open;
    for (size_t j = i + 1; j < n; ++j) {
      if (s[j] == '\\' && open != '{') {
        ++j;
        continue;
      }
      if (s[j] == close) {
        if (j + 1 < n && s[j + 1] == close) {
          ++j;
          continue;
        }
        return j + 1;
      }
    }
    return n;
  }
  size_t e = s.find_first_of(terminators, i);
  return e == std::string_view::npos ? n : e;
}

// Masks the value of every `secret = value` pair in `s`, wherever a key
// starts after a non-identifier character.
std::string MaskPairs(std::string_view s, std::string_view terminators) {
  const size_t n = s.size();
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < n) {
    if (!IsIdentChar(s[i]) || (i > 0 && IsIdentChar(s[i - 1]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && IsIdentChar(s[j])) ++j;
    size_t k = j;
    while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
    if (k < n && s[k] == '=' && IsSecretKey(s.substr(i, j - i))) {
      size_t v = k + 1;
      while (v < n && (s[v] == ' ' || s[v] == '\t')) ++v;
      size_t e = ValueEnd(s, v, terminators);
      if (e > v) {
        out.append(s.substr(copied, v - copied));
        out.append(kPasswordMask);
        copied = e;
      }
      i = e;
      continue;
    }
    i = j;
  }
  out.append(s.substr(copied));
  return out;
}

// Where the authority of a URL begins ("scheme://"), if `s` is one.
std::optional<size_t> UrlAuthorityStart(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    return std::nullopt;
  }
  size_t i = 1;
  while (i < s.size() && (IsIdentChar(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
  if (s.substr(i).starts_with("://")) return i + 3;
  return std::nullopt;
}

// True when `s` begins like "key=" or "User ID =" (libpq, ODBC, SQL Server).
bool LooksLikeKeyValue(std::string_view s) {
  size_t i = s.find_first_not_of(kWhiteSpace);
  if (i == std::string_view::npos) return false;
  size_t start = i;
  while (i < s.size() && (IsIdentChar(s[i]) || s[i] == ' ' || s[i] == '.' || s[i] == '-')) ++i;
  return i > start && i < s.size() && s[i] == '=';
}

// Replaces what follows the first of `separators` in the credentials
// s[from, at) up to the "@" at `at`, then masks password-like parameters in
// the rest.
std::string MaskCredentials(std::string_view s, size_t from, size_t at,
                            std::string_view separators) {
  std::string_view creds = s.substr(from, at - from);
  size_t sep = creds.find_first_of(separators);
  std::string out(s.substr(0, from));
  if (sep == std::string_view::npos) {
    out.append(creds);
  } else {
    out.append(creds.substr(0, sep + 1));
    out.append(kPasswordMask);
  }
  out.append(MaskPairs(s.substr(at), "&#"));
  return out;
}

std::string MaskUrl(std::string_view s, size_t start) {
  // The user information ends at the last "@" before the query. A password
  // that holds a "?" makes the query seem to start early; then the last "@"
  // of all ends it, unless what precedes the "?" is a host and port.
  size_t query = s.find_first_of("?#", start);
  std::string_view head = s.substr(start, query == std::string_view::npos ? s.npos : query - start);
  size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else {
    at = s.rfind('@');
    if (at != std::string_view::npos && at > start) {
      size_t hostEnd = s.find_first_of("/?#", start);
      std::string_view authority = s.substr(start, hostEnd - start);
      size_t colon = authority.find(':');
      std::string_view port =
          colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
      bool isPort = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
      if (colon == std::string_view::npos || isPort) at = std::string_view::npos;
    } else {
      at = std::string_view::npos;
    }
  }
  if (at == std::string_view::npos) {
    return std::string(s.substr(0, start)) + MaskPairs(s.substr(start), "&#");
  }
  return MaskCredentials(s, start, at, ":");
}

// user:password@proto(address)/db (MySQL) or user/password@host:port/service
// (Oracle easy connect).
std::string MaskAtForm(std::string_view s) {
  // The "@" that introduces a MySQL address is followed by "/" or by a
  // protocol name and "("; the last such one is the separator.
  size_t at = std::string_view::npos;
  for (size_t p = s.find('@'); p != std::string_view::npos; p = s.find('@', p + 1)) {
    size_t q = p + 1;
    if (q < s.size() && s[q] == '/') {
      at = p;
      continue;
    }
    while (q < s.size() && IsIdentChar(s[q])) ++q;
    if (q > p + 1 && q < s.size() && s[q] == '(') at = p;
  }
  if (at == std::string_view::npos) {
    // Easy connect: the service follows the last "/", the host the last "@"
    // before it.
    size_t slash = s.rfind('/');
    size_t before = slash == std::string_view::npos || slash == 0 ? std::string_view::npos
                                                                  : s.rfind('@', slash - 1);
    at = before != std::string_view::npos ? before : s.rfind('@');
  }
  return MaskCredentials(s, 0, at, ":/");
}

}  // namespace

std::string MaskConnStr(std::string_view connStr, std::string_view dbType) {
  if (std::optional<size_t> start = UrlAuthorityStart(connStr)) return MaskUrl(connStr, *start);
  if (LooksLikeKeyValue(connStr)) {
    // libpq ends an unquoted value at white space, ODBC at ";".
    bool odbc = dbType != "postgres" && connStr.find(';') != std::string_view::npos;
    return MaskPairs(connStr, odbc ? std::string_view(";") : kWhiteSpace);
  }
  if (connStr.find('@') != std::string_view::npos) return MaskAtForm(connStr);
  return MaskPairs(connStr, "&#");
}

}  // namespace quorvel::config
