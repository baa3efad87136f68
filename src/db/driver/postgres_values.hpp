// PostgreSQL's text result format turned into the driver's typed values: the
// column's type OID picks the kind, and values the server printed in a form
// we do not read (infinite or BC dates, a DateStyle other than ISO) stay the
// server's own text rather than becoming an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/driver/driver.hpp"

namespace quorvel::db::driver {

// Type OIDs fixed in PostgreSQL's catalog.
enum PostgresTypeOid : unsigned {
  kPgBool = 16,
  kPgBytea = 17,
  kPgInt8 = 20,
  kPgInt2 = 21,
  kPgInt4 = 23,
  kPgOid = 26,
  kPgFloat4 = 700,
  kPgFloat8 = 701,
  kPgDate = 1082,
  kPgTimestamp = 1114,
  kPgTimestampTz = 1184,
};

// The typed value of one non-NULL column value in text format. `isoDates`
// says the session printed dates in ISO style. Decoded bytea goes to `bytes`;
// the result's `text` points into `text` or `bytes`.
Value DecodePostgresValue(unsigned typeOid, std::string_view text, bool isoDates, std::string& bytes);

// Parses an ISO date ("2024-01-02"), timestamp ("2024-01-02 03:04:05.123456")
// or timestamp with offset ("...+05:30", "+01", "-04:56:02"). `kind` says
// which of the three forms is expected. Nothing for any other text.
enum class PgTimeForm { kDate, kTimestamp, kTimestampTz };
std::optional<Timestamp> ParsePostgresTime(std::string_view text, PgTimeForm kind);

// Decodes a bytea value in hex ("\x0a0b") or escape format; nothing when the
// text is malformed.
std::optional<std::string> DecodePostgresBytea(std::string_view text);

}  // namespace quorvel::db::driver
