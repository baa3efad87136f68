// The five operations of the database access layer: opening a session's
// handle with the optional password check, and running the client's SQL with
// its rows turned into name/value lists.
//
// A failure while advancing a cursor is reported as an error, never taken
// for the end of the rows: otherwise a query that broke off midway would
// look like a short, successful result.
#include "db/access.hpp"

#include <utility>
#include <vector>

#include "config/globals.hpp"
#include "db/values.hpp"
#include "log/log.hpp"

namespace quorvel::db {

namespace {

using config::Globals;

// Reads the cursor's current row into `row`, with the column names already
// mapped (`names`). Reuses the caller's value buffer across rows.
Status ReadRow(Cursor& cursor, const std::vector<std::string>& names, std::vector<Value>& values,
               soap::ArrayOfCol& row) {
  Status status = cursor.Values(values);
  if (!status.ok()) return status;
  row.Col.clear();
  row.Col.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    soap::Col& col = row.Col[i];
    col.Name = names[i];
    // A driver delivering fewer values than columns is a driver fault; the
    // missing ones read as NULL rather than past the end.
    if (i >= values.size()) continue;
    status = AppendValueText(values[i], i, cursor.Columns()[i], col.Value);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

std::vector<std::string> MappedNames(const Cursor& cursor) {
  std::vector<std::string> names;
  names.reserve(cursor.Columns().size());
  for (const std::string& name : cursor.Columns()) {
    names.push_back(MapColumnName(name, Globals.LowerCaseCol));
  }
  return names;
}

StatusOr<std::unique_ptr<Cursor>> OpenCursor(Handle& db, Tx* tx, std::string_view sql) {
  return tx ? tx->Query(sql) : db.Query(sql);
}

// Logs and returns one of the password check's failure texts, whose %v is
// the table name.
Status AuthFailure(std::string_view prefix, Handle& handle) {
  std::string text(prefix);
  text.append(Globals.AuthTableName).append(" faild.\n");
  log::Print(text);
  handle.Close();
  return Status::Error(std::move(text));
}

}  // namespace

StatusOr<std::unique_ptr<Handle>> OpenDatabase(const std::string& connStr, const soap::Login& login) {
  auto made = NewHandle(Globals.DBType, connStr);
  if (!made.ok()) {
    log::Print("datbase open failed " + made.status().message() + " db type = " + Globals.DBType);
    return made.status();
  }
  std::unique_ptr<Handle> handle = std::move(made.value());
  const std::string& table = Globals.AuthTableName;
  if (table.empty()) return handle;

  // The user id travels as a bound parameter; only the configured table
  // name is part of the text.
  const std::string sql = "SELECT pwd FROM " + table + " WHERE uid = " + handle->Placeholder(1);
  auto queryFailed = [&](Status status) {
    log::Print("query to " + table + " faild.");
    handle->Close();
    return status;
  };
  auto cursor = handle->Query(sql, {login.Uid});
  if (!cursor.ok()) return queryFailed(cursor.status());
  auto next = cursor.value()->Next();
  // A lookup that broke off is the query's failure, not a missing user.
  if (!next.ok()) return queryFailed(next.status());
  if (!*next) return AuthFailure("fetch to ", *handle);

  std::vector<Value> values;
  std::string stored;
  Status read = cursor.value()->Values(values);
  if (!read.ok() || values.empty() || values[0].kind == Value::Kind::kNull ||
      !AppendValueText(values[0], 0, cursor.value()->Columns().at(0), stored).ok()) {
    return AuthFailure("scan to ", *handle);
  }
  cursor.value()->Close();
  if (stored != login.Pwd) return AuthFailure("auth to ", *handle);
  return handle;
}

Status ExecuteSql(Handle& db, Tx* tx, std::string_view sql) {
  return tx ? tx->Exec(sql) : db.Exec(sql);
}

std::unique_ptr<PendingExec> StartExecuteSql(Handle& db, Tx* tx, std::string_view sql) {
  return tx ? tx->StartExec(sql) : db.StartExec(sql);
}

StatusOr<std::optional<FirstRow>> QueryAndFetchOne(Handle& db, Tx* tx, std::string_view sql) {
  auto cursor = OpenCursor(db, tx, sql);
  if (!cursor.ok()) return cursor.status();
  auto next = cursor.value()->Next();
  if (!next.ok()) return next.status();
  if (!*next) return std::optional<FirstRow>();
  FirstRow first;
  std::vector<Value> values;
  Status status = ReadRow(*cursor.value(), MappedNames(*cursor.value()), values, first.row);
  if (!status.ok()) return status;
  first.cursor = std::move(cursor.value());
  return std::optional<FirstRow>(std::move(first));
}

StatusOr<std::optional<soap::ArrayOfCol>> FetchOne(Cursor& cursor) {
  auto next = cursor.Next();
  if (!next.ok()) return next.status();
  if (!*next) return std::optional<soap::ArrayOfCol>();
  soap::ArrayOfCol row;
  std::vector<Value> values;
  Status status = ReadRow(cursor, MappedNames(cursor), values, row);
  if (!status.ok()) return status;
  return std::optional<soap::ArrayOfCol>(std::move(row));
}

StatusOr<soap::ArrayOfArrayOfCol> QueryAndFetchAll(Handle& db, Tx* tx, std::string_view sql) {
  auto opened = OpenCursor(db, tx, sql);
  if (!opened.ok()) return opened.status();
  Cursor& cursor = *opened.value();
  const int64_t maxRows = Globals.MaxRows;
  const std::vector<std::string> names = MappedNames(cursor);
  std::vector<Value> values;
  soap::ArrayOfArrayOfCol rows;
  int64_t count = 0;
  for (;;) {
    auto next = cursor.Next();
    if (!next.ok()) return next.status();
    if (!*next) break;
    soap::ArrayOfCol& row = rows.ArrayOfCol.emplace_back();
    Status status = ReadRow(cursor, names, values, row);
    if (!status.ok()) return status;
    ++count;
    if (maxRows != 0 && count >= maxRows) break;
  }
  return rows;
}

}  // namespace quorvel::db
