// Conversions used by the ODBC driver; see odbc_convert.hpp.
#include "db/driver/odbc_convert.hpp"

#include <cctype>

namespace quorvel::db::driver {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t CivilSeconds(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // Skip the lead byte and any continuation bytes that follow it.
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      while (i < n && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t u = in[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00));
        ++i;
      } else {
        AppendUtf8(out, kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

Timestamp FromOdbcTimestamp(const SQL_TIMESTAMP_STRUCT& ts) {
  Timestamp t;
  t.unixSeconds = CivilSeconds(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second);
  t.nanos = static_cast<int32_t>(ts.fraction % 1'000'000'000u);
  t.offsetSeconds = 0;
  return t;
}

Timestamp FromOdbcDate(const SQL_DATE_STRUCT& d) {
  Timestamp t;
  t.unixSeconds = DaysFromCivil(d.year, d.month, d.day) * 86400;
  return t;
}

std::optional<Timestamp> ParseTimestampOffsetText(std::string_view s) {
  size_t pos = 0;
  auto number = [&](size_t digits, int& out) {
    if (pos + digits > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < digits; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) || !literal(' ') ||
      !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') || !number(2, second)) {
    return std::nullopt;
  }
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int scale = 100'000'000, digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits++ < 9) nanos += (s[pos] - '0') * scale, scale /= 10;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
  }
  int offHour, offMinute;
  if (!literal(' ') || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  int sign = s[pos++] == '-' ? -1 : 1;
  if (!number(2, offHour) || !literal(':') || !number(2, offMinute) || pos != s.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || offHour > 14 ||
      offMinute > 59) {
    return std::nullopt;
  }
  Timestamp t;
  t.offsetSeconds = sign * (offHour * 3600 + offMinute * 60);
  t.unixSeconds = CivilSeconds(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                               static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                               static_cast<unsigned>(second)) -
                  t.offsetSeconds;
  t.nanos = nanos;
  return t;
}

Value::Kind KindForSqlType(SQLSMALLINT sqlType, bool isUnsigned) {
  switch (sqlType) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return isUnsigned ? Value::Kind::kUint : Value::Kind::kInt;
    case SQL_REAL:
      return Value::Kind::kFloat;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Value::Kind::kDouble;
    case SQL_BIT:
      return Value::Kind::kBool;
    case SQL_TYPE_DATE:
    case SQL_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case kSqlSsTimestampOffset:
      return Value::Kind::kTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Value::Kind::kBytes;
    default:
      // Decimal and numeric keep the database's exact digits; everything
      // else is the driver's text as well.
      return Value::Kind::kText;
  }
}

std::optional<ParameterMarker> FindParameterMarker(std::string_view sql) {
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '[') {
      // Literal or quoted identifier; a doubled closing character stays
      // inside it.
      char close = c == '[' ? ']' : c;
      ++i;
      while (i < n) {
        if (sql[i] == close) {
          if (i + 1 < n && sql[i + 1] == close) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // Block comments nest.
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == '?') {
      return ParameterMarker{i, "?"};
    } else if (c == '$' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1])) &&
               (i == 0 || !IsIdentChar(sql[i - 1]))) {
      size_t end = i + 1;
      while (end < n && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
      return ParameterMarker{i, std::string(sql.substr(i, end - i))};
    } else if (c == ':') {
      if (i + 1 < n && sql[i + 1] == ':') {
        i += 2;
        continue;
      }
      if (i + 1 < n && IsIdentChar(sql[i + 1])) {
        size_t end = i + 1;
        while (end < n && IsIdentChar(sql[end])) ++end;
        return ParameterMarker{i, std::string(sql.substr(i, end - i))};
      }
      ++i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::db::driver
