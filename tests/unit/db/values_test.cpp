// Value texts (numbers, times, the other kinds) and column-name case mapping.
#include "db/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quorvel::db {
namespace {

using driver::Timestamp;
using driver::Value;

TEST(ValuesTest, DoublesUseTheShortestRoundTripDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1000000, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5, "2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {100000, "100000"},
      {999999, "999999"},
      {-123456.7, "-123456.7"},
      {12345678.9, "1.23456789e+07"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000123, "0.000123"},
      {-1.5e-7, "-1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(c.value, out);
    // Comparing texts is what lets the NaN and negative zero rows be checked: as numbers, NaN
    // equals nothing and -0.0 equals 0.
    EXPECT_EQ(out, c.text);
  }
}

// Digits need only tell a value from its neighbouring floats, which takes fewer than for doubles;
// the switch to exponent form comes at the same place, so 1e6f gives 1e+06.
TEST(ValuesTest, FloatsUseTheShortestDigitsOfTheir32Bits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},  // as a double this would be 0.10000000149011612
      {0.3f, "0.3"},
      {1e6f, "1e+06"},
      {16777216.f, "1.6777216e+07"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(c.value, out);
    EXPECT_EQ(out, c.text);
  }
}

// The offset is added to the UTC seconds before they are split into date and clock, then written
// as the suffix: 13:04:05 UTC with 3600 gives 14:04:05+01:00. Trailing zeros of the fraction are
// dropped, and a zero fraction loses its point too. Seconds before 1970 must round down to the
// day, so -1 is the last second of 1969-12-31. In the last row the 59 seconds still move the
// clock, but less than a minute of offset leaves the suffix at Z.
TEST(ValuesTest, TimesAreRfc3339InTheirOwnOffset) {
  const struct {
    int64_t unixSeconds;
    int32_t nanos;
    int32_t offsetSeconds;
    const char* text;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1709211845, 250'000'000, 0, "2024-02-29T13:04:05.25Z"},
      {1709211845, 1, 0, "2024-02-29T13:04:05.000000001Z"},
      {1709211845, 999'999'999, 0, "2024-02-29T13:04:05.999999999Z"},
      {1709211845, 120'000'000, 3600, "2024-02-29T14:04:05.12+01:00"},
      {1709211845, 0, -(5 * 3600 + 30 * 60), "2024-02-29T07:34:05-05:30"},
      {0, 0, -3600, "1969-12-31T23:00:00-01:00"},  // the offset moves the date
      {-1, 0, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, 0, "10000-01-01T00:00:00Z"},
      {-62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {-62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {-63549360000, 0, 0, "-0044-03-15T00:00:00Z"},
      {0, 0, 59, "1970-01-01T00:00:59Z"},  // shown in whole minutes
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTime(Timestamp{c.unixSeconds, c.nanos, c.offsetSeconds}, out);
    // The inputs are printed because several rows share the same seconds and differ only in nanos
    // or offset.
    EXPECT_EQ(out, c.text) << c.unixSeconds << " " << c.nanos << " " << c.offsetSeconds;
  }
}

TEST(ValuesTest, EveryKindHasItsText) {
  // Sets the kind first, then lets the callback fill the one member that kind reads.
  auto make = [](Value::Kind kind, auto set) {
    Value v;
    v.kind = kind;
    set(v);
    return v;
  };
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  const std::string bytes("a\0\xff", 3);
  const struct {
    const char* what;
    Value value;
    std::string text;
  } cases[] = {
      {"null", make(Value::Kind::kNull, [](Value&) {}), ""},
      {"empty text", make(Value::Kind::kText, [](Value& v) { v.text = ""; }), ""},
      {"text", make(Value::Kind::kText, [](Value& v) { v.text = "héllo"; }), "héllo"},
      {"bytes", make(Value::Kind::kBytes, [&](Value& v) { v.text = bytes; }), bytes},
      {"int", make(Value::Kind::kInt, [](Value& v) { v.i = -42; }), "-42"},
      {"int min", make(Value::Kind::kInt, [](Value& v) { v.i = INT64_MIN; }), "-9223372036854775808"},
      {"uint max", make(Value::Kind::kUint, [](Value& v) { v.u = UINT64_MAX; }), "18446744073709551615"},
      {"double", make(Value::Kind::kDouble, [](Value& v) { v.d = 1e6; }), "1e+06"},
      {"float", make(Value::Kind::kFloat, [](Value& v) { v.f = 0.1f; }), "0.1"},
      {"true", make(Value::Kind::kBool, [](Value& v) { v.b = true; }), "true"},
      {"false", make(Value::Kind::kBool, [](Value& v) { v.b = false; }), "false"},
      {"time", make(Value::Kind::kTime, [](Value& v) { v.t = Timestamp{0, 0, 0}; }), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";  // appended, never replaced
    // The column index and name leave no trace in a successful text; they serve the error message,
    // as the next test shows.
    Status status = AppendValueText(c.value, 0, "c", out);
    ASSERT_TRUE(status.ok()) << c.what;
    EXPECT_EQ(out, "prefix:" + c.text) << c.what;
  }
}

// The index appears in the message as passed, with nothing added to it, and a failed call leaves
// the output without a partial text.
TEST(ValuesTest, UnsupportedKindNamesTheColumn) {
  Value v;
  v.kind = Value::Kind::kUnsupported;
  std::string out;
  Status status = AppendValueText(v, 2, "Geometry", out);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("column 2"), std::string::npos) << status.message();
  EXPECT_NE(status.message().find("Geometry"), std::string::npos) << status.message();
  EXPECT_EQ(out, "");
}

// One code point maps to exactly one code point, whatever its neighbours. A letter whose other
// case needs several characters therefore stays unchanged, as ß does instead of becoming SS.
TEST(ValuesTest, ColumnNamesTakeTheSimpleCaseMapping) {
  const struct {
    const char* name;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"Total_Amount", "TOTAL_AMOUNT", "total_amount"},
      {"", "", ""},
      {"straße", "STRAßE", "straße"},        // ß has no one-to-one upper case
      {"ǅemal", "ǄEMAL", "ǆemal"},           // title case letter
      {"ΟΔΟΣ_ὁδός", "ΟΔΟΣ_ὉΔΌΣ", "οδοσ_ὁδός"},  // final sigma: no context rules
      {"İstanbul", "İSTANBUL", "istanbul"},  // dotted capital I lowers to plain i
      {"ırmak", "IRMAK", "ırmak"},           // dotless i raises to plain I
      {"KELVIN_\u212a", "KELVIN_\u212a", "kelvin_k"},
      {"𐐨𐐀", "𐐀𐐀", "𐐨𐐨"},                  // outside the BMP
      {"ǰ", "ǰ", "ǰ"},                       // only a multi-character upper case
      {"日本語_1", "日本語_1", "日本語_1"},
  };
  for (const auto& c : cases) {
    // Both directions start from the original name, since the mapping cannot be undone: ırmak
    // raises to IRMAK, which would lower to irmak with a dotted i.
    EXPECT_EQ(MapColumnName(c.name, false), c.upper) << c.name;
    EXPECT_EQ(MapColumnName(c.name, true), c.lower) << c.name;
  }
}

// Each undecodable byte gives its own U+FFFD, not one for the whole broken sequence: the two bytes
// of the truncated row give two, the three of the surrogate row three. Valid letters around them
// are still mapped.
TEST(ValuesTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The first name is split into two literals because a hex escape takes every hex digit that
  // follows, and "b" is one.
  const struct {
    std::string name;
    std::string upper;
  } cases[] = {
      {"a\xff" "b", "A" + fffd + "B"},
      {"\xe2\x82", fffd + fffd},                 // truncated sequence
      {"\xc0\xaf", fffd + fffd},                 // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},      // surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80x", fffd + "X"},                      // stray continuation byte
      {"é\xe9", "É" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapColumnName(c.name, false), c.upper);
  }
}

}  // namespace
}  // namespace quorvel::db
