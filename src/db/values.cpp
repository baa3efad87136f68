// Value texts and column-name case mapping. These run for every column of
// every row of a reply, so they append in place and allocate nothing of
// their own.
#include "db/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <wctype.h>

namespace quorvel::db {

namespace {

using driver::Value;

template <typename Int>
void AppendInt(Int value, std::string& out) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Rewrites the shortest scientific form that std::to_chars gives
// ("1.234567e+06", "1e-05", "2.5e+00") into the form clients expect.
template <typename Float>
void AppendShortest(Float value, std::string& out) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[48];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* end = result.ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Significant digits without the point, then the exponent.
  char digits[24];
  size_t n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  bool negativeExp = *p == '-';
  ++p;
  int exp = 0;
  std::from_chars(p, end, exp);
  if (negativeExp) exp = -exp;

  if (exp < -4 || exp > 5) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(negativeExp ? '-' : '+');
    if (exp < 0) exp = -exp;
    if (exp < 10) out.push_back('0');
    AppendInt(exp, out);
    return;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (n <= intDigits) {
    out.append(digits, n);
    out.append(intDigits - n, '0');
  } else {
    out.append(digits, intDigits);
    out.push_back('.');
    out.append(digits + intDigits, n - intDigits);
  }
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days algorithm).
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;                                 // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

// ---- UTF-8 ----------------------------------------------------------------

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0
// when the byte at s[i] does not start one.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && byte(i + k) >= lo && byte(i + k) <= hi;
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (b0 & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    cp = (b0 & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Nothing overlong (F0 80..8F) and nothing above U+10FFFF (F4 90..).
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    cp = (b0 & 0x07u) << 18 | (byte(i + 1) & 0x3Fu) << 12 | (byte(i + 2) & 0x3Fu) << 6 |
         (byte(i + 3) & 0x3Fu);
    return 4;
  }
  return 0;
}

void AppendUtf8(char32_t cp, std::string& out) {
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

// glibc's built-in C.UTF-8 locale carries the simple case mappings of the
// whole Unicode character database and does not depend on the process's
// locale settings. Null only on a C library without it; then only ASCII
// letters change case.
locale_t CaseLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t MapCase(char32_t cp, bool lowerCase) {
  if (cp < 0x80) {
    if (lowerCase && cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
    if (!lowerCase && cp >= 'a' && cp <= 'z') return cp - ('a' - 'A');
    return cp;
  }
  locale_t locale = CaseLocale();
  if (locale == locale_t{}) return cp;
  wint_t mapped = lowerCase ? towlower_l(static_cast<wint_t>(cp), locale)
                            : towupper_l(static_cast<wint_t>(cp), locale);
  return static_cast<char32_t>(mapped);
}

}  // namespace

void AppendDouble(double value, std::string& out) { AppendShortest(value, out); }

void AppendFloat(float value, std::string& out) { AppendShortest(value, out); }

namespace {

// Writes `value` (not negative) with at least `width` digits at `p`;
// returns the end.
char* PutPadded(char* p, int64_t value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

}  // namespace

void AppendTime(const driver::Timestamp& time, std::string& out) {
  // Normalise a fraction outside 0..999'999'999 into the seconds.
  int64_t seconds = time.unixSeconds + FloorDiv(time.nanos, 1'000'000'000);
  int64_t nanos = time.nanos - FloorDiv(time.nanos, 1'000'000'000) * 1'000'000'000;
  const int64_t local = seconds + time.offsetSeconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secondOfDay = local - days * 86400;
  int64_t year;
  int month, day;
  CivilFromDays(days, year, month, day);

  // Formatted in place and appended once: this runs for every time value
  // of every row.
  char text[64];
  char* p = text;
  if (year < 0) {
    *p++ = '-';
    p = PutPadded(p, -year, 4);
  } else {
    p = PutPadded(p, year, 4);
  }
  *p++ = '-';
  p = PutPadded(p, month, 2);
  *p++ = '-';
  p = PutPadded(p, day, 2);
  *p++ = 'T';
  p = PutPadded(p, secondOfDay / 3600, 2);
  *p++ = ':';
  p = PutPadded(p, secondOfDay / 60 % 60, 2);
  *p++ = ':';
  p = PutPadded(p, secondOfDay % 60, 2);
  if (nanos != 0) {
    char frac[9];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = frac[i];
  }
  // Whole minutes, as RFC 3339 can express no more.
  int64_t offsetMinutes = time.offsetSeconds / 60;
  if (offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offsetMinutes < 0 ? '-' : '+';
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    p = PutPadded(p, offsetMinutes / 60, 2);
    *p++ = ':';
    p = PutPadded(p, offsetMinutes % 60, 2);
  }
  out.append(text, static_cast<size_t>(p - text));
}

Status AppendValueText(const Value& value, size_t column, std::string_view name, std::string& out) {
  switch (value.kind) {
    case Value::Kind::kNull:
      return Status::Ok();
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      out.append(value.text);
      return Status::Ok();
    case Value::Kind::kInt:
      AppendInt(value.i, out);
      return Status::Ok();
    case Value::Kind::kUint:
      AppendInt(value.u, out);
      return Status::Ok();
    case Value::Kind::kDouble:
      AppendDouble(value.d, out);
      return Status::Ok();
    case Value::Kind::kFloat:
      AppendFloat(value.f, out);
      return Status::Ok();
    case Value::Kind::kBool:
      out.append(value.b ? "true" : "false");
      return Status::Ok();
    case Value::Kind::kTime:
      AppendTime(value.t, out);
      return Status::Ok();
    case Value::Kind::kUnsupported:
      break;
  }
  std::string message = "column ";
  AppendInt(column, message);
  message.append(" (\"").append(name).append("\"): its type has no text form");
  return Status::Error(std::move(message));
}

void AppendColumnName(std::string_view name, bool lowerCase, std::string& out) {
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(name, i, cp);
    if (len == 0) {
      AppendUtf8(0xFFFD, out);
      ++i;
      continue;
    }
    if (len == 1) {
      out.push_back(static_cast<char>(MapCase(cp, lowerCase)));
    } else {
      AppendUtf8(MapCase(cp, lowerCase), out);
    }
    i += len;
  }
}

std::string MapColumnName(std::string_view name, bool lowerCase) {
  std::string out;
  out.reserve(name.size());
  AppendColumnName(name, lowerCase, out);
  return out;
}

}  // namespace quorvel::db
