// The five operations of the database access layer: opening a session's
// handle with the optional password check, and running the client's SQL with
// its rows turned into name/value lists.
//
// A failure while advancing a cursor is reported as an error, never taken
// for the end of the rows: otherwise a query that broke off midway would
// look like a short, successful result.
#include "db/access.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "config/globals.hpp"
#include "db/values.hpp"
#include "log/log.hpp"
#include "runtime/io.hpp"

namespace quorvel::db {

namespace {

using config::Globals;
using runtime::Task;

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

Task<StatusOr<std::unique_ptr<Cursor>>> OpenCursor(Handle& db, Tx* tx, std::string_view sql) {
  if (tx) co_return co_await tx->Query(sql);
  co_return co_await db.Query(sql);
}

// Logs and returns one of the password check's failure texts, whose %v is
// the table name. `refused`: the client's credentials were refused (no such
// user, no password, a wrong one), which counts against its address; else
// the database failed to answer.
Status AuthFailure(std::string_view prefix, Handle& handle, bool refused = true) {
  std::string text(prefix);
  text.append(Globals.AuthTableName).append(" faild.\n");
  log::Print(text);
  handle.Close();
  if (refused) return Status::Unauthenticated(std::move(text));
  return Status::Error(std::move(text));
}

// A long result is read in slices: between them the I/O thread serves its
// other connections.
class Slicer {
 public:
  bool Due() {
    if (++rows_ % 256 != 0) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - since_ < std::chrono::milliseconds(2)) return false;
    since_ = now;
    return true;
  }

 private:
  uint64_t rows_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// Reads every row (at most MaxRows), handing each to `take`, which reads the
// cursor's current row and may fail.
template <typename Take>
Task<Status> ForEachRow(Cursor& cursor, Take&& take) {
  const int64_t maxRows = Globals.MaxRows;
  int64_t count = 0;
  Slicer slicer;
  for (;;) {
    StatusOr<bool> next = co_await cursor.Next();
    if (!next.ok()) co_return next.status();
    if (!*next) break;
    if (Status status = take(); !status.ok()) co_return status;
    ++count;
    if (maxRows != 0 && count >= maxRows) break;
    if (slicer.Due()) co_await runtime::Yield{};
  }
  co_return Status::Ok();
}

}  // namespace

Task<StatusOr<std::unique_ptr<Handle>>> OpenDatabase(const std::string& connStr, const soap::Login& login) {
  auto made = NewHandle(Globals.DBType, connStr);
  if (!made.ok()) {
    log::Print("datbase open failed " + made.status().message() + " db type = " + Globals.DBType);
    co_return made.status();
  }
  std::unique_ptr<Handle> handle = std::move(made.value());
  const std::string& table = Globals.AuthTableName;
  if (table.empty()) co_return handle;

  // The user id travels as a bound parameter; only the configured table
  // name is part of the text.
  const std::string sql = "SELECT pwd FROM " + table + " WHERE uid = " + handle->Placeholder(1);
  auto queryFailed = [&](Status status) {
    log::Print("query to " + table + " faild.");
    handle->Close();
    return status;
  };
  // Named, not a braced list: g++ 12 miscompiles an initializer_list held
  // across a suspension.
  const std::vector<std::string> params{login.Uid};
  auto cursor = co_await handle->Query(sql, params);
  if (!cursor.ok()) co_return queryFailed(cursor.status());
  auto next = co_await cursor.value()->Next();
  // A lookup that broke off is the query's failure, not a missing user.
  if (!next.ok()) co_return queryFailed(next.status());
  if (!*next) co_return AuthFailure("fetch to ", *handle);

  std::vector<Value> values;
  std::string stored;
  Status read = cursor.value()->Values(values);
  bool readable = read.ok() && !values.empty() && values[0].kind != Value::Kind::kNull &&
                  AppendValueText(values[0], 0, cursor.value()->Columns().at(0), stored).ok();
  co_await cursor.value()->Close();
  if (!readable) co_return AuthFailure("scan to ", *handle, read.ok());
  if (stored != login.Pwd) co_return AuthFailure("auth to ", *handle);
  co_return handle;
}

Task<Status> ExecuteSql(Handle& db, Tx* tx, std::string_view sql) {
  if (tx) co_return co_await tx->Exec(sql);
  co_return co_await db.Exec(sql);
}

Task<StatusOr<std::optional<FirstRow>>> QueryAndFetchOne(Handle& db, Tx* tx, std::string_view sql) {
  auto cursor = co_await OpenCursor(db, tx, sql);
  if (!cursor.ok()) co_return cursor.status();
  auto next = co_await cursor.value()->Next();
  if (!next.ok()) co_return next.status();
  if (!*next) co_return std::optional<FirstRow>();
  FirstRow first;
  std::vector<Value> values;
  Status status = ReadRow(*cursor.value(), MappedNames(*cursor.value()), values, first.row);
  if (!status.ok()) {
    co_await cursor.value()->Close();
    co_return status;
  }
  first.cursor = std::move(cursor.value());
  co_return std::optional<FirstRow>(std::move(first));
}

Task<StatusOr<std::optional<soap::ArrayOfCol>>> FetchOne(Cursor& cursor) {
  auto next = co_await cursor.Next();
  if (!next.ok()) co_return next.status();
  if (!*next) co_return std::optional<soap::ArrayOfCol>();
  soap::ArrayOfCol row;
  std::vector<Value> values;
  Status status = ReadRow(cursor, MappedNames(cursor), values, row);
  if (!status.ok()) co_return status;
  co_return std::optional<soap::ArrayOfCol>(std::move(row));
}

Task<StatusOr<soap::ArrayOfArrayOfCol>> QueryAndFetchAll(Handle& db, Tx* tx, std::string_view sql) {
  auto opened = co_await OpenCursor(db, tx, sql);
  if (!opened.ok()) co_return opened.status();
  Cursor& cursor = *opened.value();
  const std::vector<std::string> names = MappedNames(cursor);
  std::vector<Value> values;
  soap::ArrayOfArrayOfCol rows;
  Status status = co_await ForEachRow(cursor, [&] {
    return ReadRow(cursor, names, values, rows.ArrayOfCol.emplace_back());
  });
  co_await cursor.Close();
  if (!status.ok()) co_return status;
  co_return rows;
}

Task<Status> QueryAndFetchAllEncoded(Handle& db, Tx* tx, std::string_view sql, std::string& out) {
  auto opened = co_await OpenCursor(db, tx, sql);
  if (!opened.ok()) co_return opened.status();
  Cursor& cursor = *opened.value();
  // Each column's "<Col><name>NAME</name>", made once.
  std::vector<std::string> heads;
  for (const std::string& name : MappedNames(cursor)) {
    std::string& head = heads.emplace_back("<Col>");
    if (!name.empty()) {
      head += "<name>";
      soap::AppendEscapedText(name, head);
      head += "</name>";
    }
  }
  std::vector<Value> values;
  std::string text;  // one value's text, before escaping
  Status status = co_await ForEachRow(cursor, [&]() -> Status {
    Status read = cursor.Values(values);
    if (!read.ok()) return read;
    out += "<ArrayOfCol>";
    for (size_t i = 0; i < heads.size(); ++i) {
      out += heads[i];
      const Value* v = i < values.size() ? &values[i] : nullptr;
      if (v == nullptr || v->kind == Value::Kind::kNull ||
          ((v->kind == Value::Kind::kText || v->kind == Value::Kind::kBytes) && v->text.empty())) {
        out += "</Col>";
        continue;
      }
      out += "<value>";
      if (v->kind == Value::Kind::kText || v->kind == Value::Kind::kBytes) {
        soap::AppendEscapedText(v->text, out);
      } else {
        // Numbers, booleans and times are plain ASCII: nothing to escape.
        text.clear();
        if (Status st = AppendValueText(*v, i, cursor.Columns()[i], text); !st.ok()) return st;
        out += text;
      }
      out += "</value></Col>";
    }
    out += "</ArrayOfCol>";
    return Status::Ok();
  });
  co_await cursor.Close();
  if (!status.ok()) out.clear();
  co_return status;
}

}  // namespace quorvel::db
