// The five operations through which the service reaches the database:
// open a session's handle (with the optional password check), run a
// statement, open a query and read its first row, read the next row, read a
// whole result. Rows become name/value lists by the column-name and value
// rules of values.hpp. Reads Globals (DBType, AuthTableName, LowerCaseCol,
// MaxRows). Keeps no state and takes no locks: callers hold the session lock.
// Every operation is a task: it waits for the database without holding a
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "db/handle.hpp"
#include "runtime/task.hpp"
#include "soap/messages.hpp"

namespace quorvel::db {

// Makes a handle for Globals.DBType and `connStr`; when Globals.AuthTableName
// is set, checks login.Uid / login.Pwd against that table first. A user the
// table does not hold, or holds with no password or another one, fails with
// Status::Code::kUnauthenticated; a database that cannot be reached or
// queried fails with any other code.
runtime::Task<StatusOr<std::unique_ptr<Handle>>> OpenDatabase(const std::string& connStr, const soap::Login& login);

// `tx` may be null: the statement then runs on `db`.
runtime::Task<Status> ExecuteSql(Handle& db, Tx* tx, std::string_view sql);

struct FirstRow {
  soap::ArrayOfCol row;
  std::unique_ptr<Cursor> cursor;  // open, standing on `row`
};
// No value (std::nullopt) when the query yields no row.
runtime::Task<StatusOr<std::optional<FirstRow>>> QueryAndFetchOne(Handle& db, Tx* tx, std::string_view sql);

// No value when the cursor is at its end.
runtime::Task<StatusOr<std::optional<soap::ArrayOfCol>>> FetchOne(Cursor& cursor);

// All rows, at most Globals.MaxRows of them when that is not 0 (signed test:
// a negative limit stops after the first row).
runtime::Task<StatusOr<soap::ArrayOfArrayOfCol>> QueryAndFetchAll(Handle& db, Tx* tx, std::string_view sql);

// As QueryAndFetchAll, but each row is written straight from the driver's
// values into `out` as the XML of an <ArrayOfCol> element (see
// soap::ArrayOfArrayOfCol::Encoded), with no row records in between. On
// failure `out` is left empty.
runtime::Task<Status> QueryAndFetchAllEncoded(Handle& db, Tx* tx, std::string_view sql, std::string& out);

}  // namespace quorvel::db
