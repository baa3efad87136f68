// Pure conversions of the ODBC driver: UTF-8 <-> UTF-16 (the wide ODBC API
// is used throughout, since what the narrow API means depends on each
// driver's code page), ODBC date/time structs to Timestamp, SQL column types
// to value kinds, and the scan for parameter markers in statement texts.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/driver/driver.hpp"

namespace quorvel::db::driver {

// SQL Server's datetimeoffset, as its ODBC drivers describe and deliver it.
inline constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;
inline constexpr SQLSMALLINT kSqlCSsTimestampOffset = 0x4001;
struct SqlSsTimestampOffset {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  SQLUINTEGER fraction;  // nanoseconds
  SQLSMALLINT timezoneHour;
  SQLSMALLINT timezoneMinute;
};

// Invalid UTF-8 becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view in);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view in);

Timestamp FromOdbcTimestamp(const SQL_TIMESTAMP_STRUCT& ts);
Timestamp FromOdbcDate(const SQL_DATE_STRUCT& d);
Timestamp FromOdbcTimestampOffset(const SqlSsTimestampOffset& ts);

// The kind a column of SQL type `sqlType` is delivered as; `isUnsigned` is
// the column's SQL_DESC_UNSIGNED (consulted for integer types only).
Value::Kind KindForSqlType(SQLSMALLINT sqlType, bool isUnsigned);

// A parameter marker found in a statement text outside string literals,
// quoted and bracketed identifiers and comments: "?", "$<digits>" or
// ":<name>" ("::" is not a marker).
struct ParameterMarker {
  size_t offset;
  std::string text;
};
std::optional<ParameterMarker> FindParameterMarker(std::string_view sql);

}  // namespace quorvel::db::driver
