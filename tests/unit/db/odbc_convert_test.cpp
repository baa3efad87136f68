// UTF-8/UTF-16 conversion, ODBC date/time structs, the SQL-type to value-kind
// table and the parameter-marker scan of the ODBC driver.
#include "db/driver/odbc_convert.hpp"

#include <gtest/gtest.h>

namespace quorvel::db::driver {
namespace {

TEST(OdbcConvertTest, Utf8AndUtf16RoundTrip) {
  const std::string samples[] = {"", "plain ascii", "größe", "名前", "emoji 😀 and 𝄞", std::string("nul\0inside", 10)};
  for (const std::string& s : samples) {
    std::u16string wide = Utf8ToUtf16(s);
    EXPECT_EQ(Utf16ToUtf8(wide), s);
  }
  EXPECT_EQ(Utf8ToUtf16("😀"), u"\xD83D\xDE00");
  EXPECT_EQ(Utf8ToUtf16("é"), u"\x00E9");
}

TEST(OdbcConvertTest, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string expected;
  };
  const Case cases[] = {
      {"a\xFF" "b", u"a\xFFFD" "b"},
      {"\xC3", u"\xFFFD"},                    // truncated sequence
      {"\xE2\x82" "x", u"\xFFFD" "x"},        // truncated, then ASCII
      {"\xC0\xAF", u"\xFFFD"},                // overlong
      {"\xED\xA0\x80", u"\xFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\xFFFD"},        // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.expected) << c.utf8;
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800"), "a\xEF\xBF\xBD");           // lone high surrogate at the end
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00x"), "\xEF\xBF\xBDx");           // lone low surrogate
  EXPECT_EQ(Utf16ToUtf8(u"\xD83Dx"), "\xEF\xBF\xBDx");           // high surrogate without its pair
}

TEST(OdbcConvertTest, DateAndTimeStructs) {
  SQL_TIMESTAMP_STRUCT epoch{1970, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(FromOdbcTimestamp(epoch).unixSeconds, 0);

  SQL_TIMESTAMP_STRUCT leap{2024, 2, 29, 23, 59, 58, 123456789};
  Timestamp t = FromOdbcTimestamp(leap);
  EXPECT_EQ(t.unixSeconds, 1709251198);
  EXPECT_EQ(t.nanos, 123456789);
  EXPECT_EQ(t.offsetSeconds, 0);

  SQL_TIMESTAMP_STRUCT before{1969, 12, 31, 23, 59, 59, 500000000};
  EXPECT_EQ(FromOdbcTimestamp(before).unixSeconds, -1);

  SQL_TIMESTAMP_STRUCT ancient{1, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(FromOdbcTimestamp(ancient).unixSeconds, -62135596800);

  SQL_DATE_STRUCT date{2000, 3, 1};
  Timestamp d = FromOdbcDate(date);
  EXPECT_EQ(d.unixSeconds, 951868800);
  EXPECT_EQ(d.nanos, 0);

}

TEST(OdbcConvertTest, DatetimeOffsetText) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      // 2024-01-02 03:04:05 at +02:00 is 01:04:05 UTC.
      {"2024-01-02 03:04:05.5000000 +02:00", 1704157445, 500000000, 7200},
      {"2024-01-02 03:04:05 +02:00", 1704157445, 0, 7200},
      {"2024-01-02 03:04:05.123 -05:30", 1704184445, 123000000, -19800},
      {"2024-01-02 03:04:05.123456789 +00:00", 1704164645, 123456789, 0},
      {"0001-01-01 00:00:00.0000000 +14:00", -62135596800 - 14 * 3600, 0, 14 * 3600},
  };
  for (const Case& c : cases) {
    std::optional<Timestamp> t = ParseTimestampOffsetText(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->unixSeconds, c.unixSeconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
  }
  for (const char* bad : {"", "2024-01-02 03:04:05", "2024-01-02T03:04:05 +02:00", "2024-13-02 03:04:05 +02:00",
                          "2024-01-02 03:04:05. +02:00", "2024-01-02 03:04:05 +02:00 x", "2024-01-02 03:04:05 02:00"}) {
    EXPECT_FALSE(ParseTimestampOffsetText(bad).has_value()) << bad;
  }
}

TEST(OdbcConvertTest, KindsBySqlType) {
  struct Case {
    SQLSMALLINT type;
    bool isUnsigned;
    Value::Kind kind;
  };
  const Case cases[] = {
      {SQL_TINYINT, true, Value::Kind::kUint},      {SQL_SMALLINT, false, Value::Kind::kInt},
      {SQL_INTEGER, false, Value::Kind::kInt},      {SQL_BIGINT, true, Value::Kind::kUint},
      {SQL_BIGINT, false, Value::Kind::kInt},       {SQL_REAL, false, Value::Kind::kFloat},
      {SQL_FLOAT, false, Value::Kind::kDouble},     {SQL_DOUBLE, false, Value::Kind::kDouble},
      {SQL_BIT, false, Value::Kind::kBool},         {SQL_TYPE_DATE, false, Value::Kind::kTime},
      {SQL_TYPE_TIMESTAMP, false, Value::Kind::kTime}, {kSqlSsTimestampOffset, false, Value::Kind::kTime},
      {SQL_BINARY, false, Value::Kind::kBytes},     {SQL_VARBINARY, false, Value::Kind::kBytes},
      {SQL_LONGVARBINARY, false, Value::Kind::kBytes},
      // Exact numbers and everything else keep the database's text; a
      // character column's "unsigned" flag (true for strings) is ignored.
      {SQL_DECIMAL, false, Value::Kind::kText},     {SQL_NUMERIC, false, Value::Kind::kText},
      {SQL_WVARCHAR, true, Value::Kind::kText},     {SQL_VARCHAR, true, Value::Kind::kText},
      {SQL_TYPE_TIME, false, Value::Kind::kText},   {SQL_GUID, false, Value::Kind::kText},
      {-154 /* SQL Server time */, false, Value::Kind::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(KindForSqlType(c.type, c.isUnsigned), c.kind) << "SQL type " << c.type;
}

TEST(OdbcConvertTest, ParameterMarkers) {
  struct Case {
    const char* sql;
    const char* marker;  // nullptr: none
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = ?", "?"},
      {"SELECT * FROM t WHERE a = $1", "$1"},
      {"SELECT * FROM t WHERE a = :name", ":name"},
      {"SELECT $12 + 1", "$12"},
      {"SELECT '?', 'it''s ?', \"a?b\", [x?y]], z] FROM t", nullptr},
      {"SELECT 1 -- what?\nFROM t", nullptr},
      {"SELECT /* a /* nested ? */ still comment ? */ 1", nullptr},
      {"SELECT /* closed */ ?", "?"},
      {"GRANT SELECT ON SCHEMA::dbo TO u", nullptr},
      {"SELECT col$1, $action FROM t", nullptr},
      {"lbl: SELECT 1", nullptr},
      {"SELECT N'?' + x FROM t WHERE y = @p1", nullptr},
      {"SELECT 'unterminated ?", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<ParameterMarker> m = FindParameterMarker(c.sql);
    if (c.marker == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.sql << " found " << m->text;
    } else {
      ASSERT_TRUE(m.has_value()) << c.sql;
      EXPECT_EQ(m->text, c.marker) << c.sql;
      EXPECT_EQ(std::string_view(c.sql).substr(m->offset, m->text.size()), c.marker);
    }
  }
}

}  // namespace
}  // namespace quorvel::db::driver
