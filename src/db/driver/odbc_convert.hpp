// Pure conversions of the ODBC driver: UTF-8 <-> UTF-16 (the wide ODBC API
// is used throughout, since what the narrow API means depends on each
// driver's code page), ODBC date/time structs and SQL Server's datetimeoffset
// text to Timestamp, SQL column types to value kinds, and the scan for
// parameter markers in statement texts.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/driver/driver.hpp"

namespace quorvel::db::driver {

// SQL Server's datetimeoffset, as its ODBC drivers describe it.
inline constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;

// Invalid UTF-8 becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view in);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view in);

Timestamp FromOdbcTimestamp(const SQL_TIMESTAMP_STRUCT& ts);
Timestamp FromOdbcDate(const SQL_DATE_STRUCT& d);
// SQL Server's text of a datetimeoffset, "YYYY-MM-DD hh:mm:ss[.fffffff]
// +hh:mm", as every driver can deliver it (FreeTDS has no struct for it).
std::optional<Timestamp> ParseTimestampOffsetText(std::string_view text);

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
