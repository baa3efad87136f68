// The five operations through which the service reaches the database:
// open a session's handle (with the optional password check), run a
// statement, open a query and read its first row, read the next row, read a
// whole result. Rows become name/value lists by the column-name and value
// rules of values.hpp. Reads Globals (DBType, AuthTableName, LowerCaseCol,
// MaxRows). Keeps no state and takes no locks: callers hold the session lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "db/handle.hpp"
#include "soap/messages.hpp"

namespace quorvel::db {

// Makes a handle for Globals.DBType and `connStr`; when Globals.AuthTableName
// is set, checks login.Uid / login.Pwd against that table first.
StatusOr<std::unique_ptr<Handle>> OpenDatabase(const std::string& connStr, const soap::Login& login);

// `tx` may be null: the statement then runs on `db`.
Status ExecuteSql(Handle& db, Tx* tx, std::string_view sql);

// ExecuteSql without waiting for the database, when it can be done that way
// (see Handle::StartExec); null when ExecuteSql must be used.
std::unique_ptr<PendingExec> StartExecuteSql(Handle& db, Tx* tx, std::string_view sql);

struct FirstRow {
  soap::ArrayOfCol row;
  std::unique_ptr<Cursor> cursor;  // open, standing on `row`
};
// No value (std::nullopt) when the query yields no row.
StatusOr<std::optional<FirstRow>> QueryAndFetchOne(Handle& db, Tx* tx, std::string_view sql);

// No value when the cursor is at its end.
StatusOr<std::optional<soap::ArrayOfCol>> FetchOne(Cursor& cursor);

// All rows, at most Globals.MaxRows of them when that is not 0 (signed test:
// a negative limit stops after the first row).
StatusOr<soap::ArrayOfArrayOfCol> QueryAndFetchAll(Handle& db, Tx* tx, std::string_view sql);

}  // namespace quorvel::db
