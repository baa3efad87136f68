// The rules by which a typed column value becomes the text a client sees,
// and by which a column name gets its case. Everything here appends to a
// caller's string so that building a large reply makes no temporary strings.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "db/driver/driver.hpp"

namespace quorvel::db {

// Appends the text of `value`: NULL -> nothing; text and bytes unchanged;
// integers in decimal; floats by AppendDouble/AppendFloat; booleans "true" or
// "false"; times by AppendTime. A kUnsupported value appends nothing and
// fails with an error naming the column's position (from 0) and `name`.
Status AppendValueText(const driver::Value& value, size_t column, std::string_view name,
                       std::string& out);

// The fewest digits that read back as the same value; plain notation when the
// decimal exponent lies in -4..5 ("123456", "0.0001", "2.5"), otherwise
// scientific with at least two exponent digits ("1.234567e+06", "1e-05",
// "5e-324"). "NaN", "+Inf", "-Inf"; negative zero is "-0".
void AppendDouble(double value, std::string& out);
// The same with the fewest digits that read back as the same 32-bit value.
void AppendFloat(float value, std::string& out);

// RFC 3339 in the value's own offset: "2024-02-29T13:04:05.25+01:00", "Z"
// for offset 0, one to nine fraction digits without trailing zeros and no
// point when the fraction is zero. Offsets are shown in whole minutes.
// Years outside 0..9999, which RFC 3339 cannot express, are written as the
// proleptic Gregorian year with astronomical numbering (1 BC is year 0), a
// "-" before negative years and at least four digits: "-0044-03-15T...",
// "10000-01-01T...".
void AppendTime(const driver::Timestamp& time, std::string& out);

// Appends `name` with every character replaced by its simple (one-to-one)
// Unicode lower- or upper-case mapping, the same in every locale; characters
// without one stay, and each byte that does not belong to a well-formed
// UTF-8 sequence becomes U+FFFD.
void AppendColumnName(std::string_view name, bool lowerCase, std::string& out);
std::string MapColumnName(std::string_view name, bool lowerCase);

}  // namespace quorvel::db
