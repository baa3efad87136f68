// Text-format PostgreSQL values to typed driver values (see postgres_values.hpp).
#include "db/driver/postgres_values.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace quorvel::db::driver {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day last. January and February count
  // to the year before, so 2024-01-02 is reckoned in year 2023.
  y -= m <= 2;
  // Integer division truncates toward zero; the shift by 399 makes it round down for negative
  // years, so `yoe` stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: for 2 January, (153 * 10 + 2) / 5 + 2 - 1 = 307.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2024-01-02: 5 * 146097 + 8707 - 719468 = 19724.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A cursor over the text with the few readers the date formats need.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  // The NUL at the end matches none of the separators passed to Take(), so a text that stops early
  // is refused without reading past it.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` digits.
  bool Digits(size_t n, int64_t& out) {
    size_t got = 0;
    // A further digit is left unread, so the separator or end check that follows refuses it.
    return DigitRun(n, n, out, got);
  }
  // Between `min` and `max` digits; `count` receives how many.
  bool DigitRun(size_t min, size_t max, int64_t& out, size_t& count) {
    out = 0;
    count = 0;
    // Digits stay consumed even when the run is too short; callers give up on the whole text then.
    // They ask for at most 9 digits, which cannot overflow `out`.
    while (count < max && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      out = out * 10 + (s_[pos_] - '0');
      ++pos_;
      ++count;
    }
    return count >= min;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters and numbers out of range for `T` both give nothing, so a value is never
  // cut short or clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// float4/float8 text: the server writes the special values in words.
template <typename T>
std::optional<T> ParseFloat(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<T>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<T>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<T>::infinity();
  return ParseNumber<T>(text);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value TextValue(std::string_view text) {
  Value v;
  v.kind = Value::Kind::kText;
  v.text = text;
  return v;
}

}  // namespace

std::optional<Timestamp> ParsePostgresTime(std::string_view text, PgTimeForm kind) {
  Reader r(text);
  int64_t year = 0, month = 0, day = 0;
  size_t yearDigits = 0;
  // Years past 9999 get more digits; BC years carry a " BC" suffix, which the
  // end-of-text checks below refuse.
  if (!r.DigitRun(4, 7, year, yearDigits) || !r.Take('-') || !r.Digits(2, month) || !r.Take('-') ||
      !r.Digits(2, day)) {
    return std::nullopt;
  }
  // DaysFromCivil does unsigned arithmetic on month and day, so zero must be refused before the
  // casts.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400;
  Timestamp ts;
  if (kind == PgTimeForm::kDate) {
    if (!r.AtEnd()) return std::nullopt;
    ts.unixSeconds = seconds;
    return ts;
  }
  int64_t hour = 0, minute = 0, second = 0;
  if (!r.Take(' ') || !r.Digits(2, hour) || !r.Take(':') || !r.Digits(2, minute) || !r.Take(':') ||
      !r.Digits(2, second)) {
    return std::nullopt;
  }
  // Second 60 is accepted and carries over: 23:59:60 becomes midnight of the next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  seconds += hour * 3600 + minute * 60 + second;
  if (r.Take('.')) {
    int64_t fraction = 0;
    size_t digits = 0;
    if (!r.DigitRun(1, 9, fraction, digits)) return std::nullopt;
    // Scales to nanoseconds: ".123" reads as 123 with 3 digits, and six multiplications make it
    // 123000000.
    for (size_t i = digits; i < 9; ++i) fraction *= 10;
    ts.nanos = static_cast<int32_t>(fraction);
  }
  if (kind == PgTimeForm::kTimestampTz) {
    // The sign is kept apart from the hours, since an offset such as "-00:30" has zero hours and
    // would lose it.
    int sign = 0;
    if (r.Take('+')) sign = 1;
    else if (r.Take('-')) sign = -1;
    else return std::nullopt;
    int64_t oh = 0, om = 0, os = 0;
    if (!r.Digits(2, oh)) return std::nullopt;
    if (r.Take(':')) {
      if (!r.Digits(2, om)) return std::nullopt;
      if (r.Take(':') && !r.Digits(2, os)) return std::nullopt;
    }
    if (om > 59 || os > 59) return std::nullopt;
    // "-04:56:02" gives -(14400 + 3360 + 2) = -17762, so the subtraction below moves the time
    // later.
    ts.offsetSeconds = static_cast<int32_t>(sign * (oh * 3600 + om * 60 + os));
    // The printed wall time is UTC plus the offset.
    seconds -= ts.offsetSeconds;
  }
  // Refuses whatever the expected form does not cover, such as an offset after a plain timestamp
  // or a tenth fraction digit.
  if (!r.AtEnd()) return std::nullopt;
  ts.unixSeconds = seconds;
  return ts;
}

std::optional<std::string> DecodePostgresBytea(std::string_view text) {
  std::string out;
  // Escape format never has "x" after a backslash, so this prefix settles the format.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    // The prefix is two characters and each byte two more, so an even length also keeps `text[i +
    // 1]` in range.
    if (text.size() % 2 != 0) return std::nullopt;
    out.reserve((text.size() - 2) / 2);
    for (size_t i = 2; i < text.size(); i += 2) {
      int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
  }
  // Escape format (bytea_output = escape): "\\" is a backslash, "\ooo" an
  // octal byte, every other byte stands for itself.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    // An octal escape needs three characters after the backslash.
    if (i + 3 >= text.size()) return std::nullopt;
    int value = 0;
    for (size_t k = 1; k <= 3; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      // "\101" builds up as 1, 8, 65.
      value = value * 8 + (c - '0');
    }
    // Three octal digits reach 511, but a byte ends at "\377".
    if (value > 255) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return out;
}

// A case that cannot read its text breaks out of the switch to the plain text value at the end, so
// decoding never fails. `bytes` changes only when a bytea value decodes.
Value DecodePostgresValue(unsigned typeOid, std::string_view text, bool isoDates, std::string& bytes) {
  Value v;
  switch (typeOid) {
    case kPgInt2:
    case kPgInt4:
    case kPgInt8:
    case kPgOid:
      // All integer types share the 64-bit kind, which also holds the unsigned OID range.
      if (auto n = ParseNumber<int64_t>(text)) {
        v.kind = Value::Kind::kInt;
        v.i = *n;
        return v;
      }
      break;
    case kPgFloat4:
      // Parsed as float directly, so the result is rounded once, to the column's own precision.
      if (auto f = ParseFloat<float>(text)) {
        v.kind = Value::Kind::kFloat;
        v.f = *f;
        return v;
      }
      break;
    case kPgFloat8:
      if (auto d = ParseFloat<double>(text)) {
        v.kind = Value::Kind::kDouble;
        v.d = *d;
        return v;
      }
      break;
    case kPgBool:
      if (text == "t" || text == "f") {
        v.kind = Value::Kind::kBool;
        v.b = text == "t";
        return v;
      }
      break;
    case kPgBytea:
      if (auto raw = DecodePostgresBytea(text)) {
        bytes = std::move(*raw);
        v.kind = Value::Kind::kBytes;
        // The view is taken after the move, from the caller's string. Reusing `bytes` for another
        // value invalidates it.
        v.text = bytes;
        return v;
      }
      break;
    case kPgDate:
    case kPgTimestamp:
    case kPgTimestampTz: {
      // In other styles day and month may be swapped, so the text is not interpreted.
      if (!isoDates) break;
      PgTimeForm form = typeOid == kPgDate        ? PgTimeForm::kDate
                        : typeOid == kPgTimestamp ? PgTimeForm::kTimestamp
                                                  : PgTimeForm::kTimestampTz;
      if (auto t = ParsePostgresTime(text, form)) {
        v.kind = Value::Kind::kTime;
        v.t = *t;
        return v;
      }
      break;
    }
    default:
      break;
  }
  return TextValue(text);
}

}  // namespace quorvel::db::driver
