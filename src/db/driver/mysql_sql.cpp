// Client-side placeholder filling for the mysql driver (see mysql_sql.hpp).
#include "db/driver/mysql_sql.hpp"

namespace quorvel::db::driver {
namespace {

// The index just past a quoted token that starts at `start` (the opening
// quote). A doubled quote stands for itself; a backslash escapes the next
// byte where `backslashEscapes`. An unterminated token runs to the end.
size_t SkipQuoted(std::string_view sql, size_t start, bool backslashEscapes) {
  char quote = sql[start];
  size_t i = start + 1;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\\' && backslashEscapes) {
      // If the backslash is the last byte, this steps past the end; the loop then stops and
      // sql.size() is returned, so the result never exceeds the text.
      i += 2;
    } else if (c == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return sql.size();
}

size_t SkipToLineEnd(std::string_view sql, size_t i) {
  size_t nl = sql.find('\n', i);
  return nl == std::string_view::npos ? sql.size() : nl + 1;
}

}  // namespace

// One pass over sql copies the text between placeholders in runs. For "a=? AND b=?" it appends
// "a=", the first quoted value, " AND b=" and the second. Quoted values go only to out and are not
// scanned, so a "?" inside a parameter is not taken for a placeholder.
StatusOr<std::string> BindMysqlParams(std::string_view sql, const std::vector<std::string>& params,
                                      MysqlLexMode mode,
                                      const std::function<std::string(std::string_view)>& quote) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  size_t used = 0;
  size_t copiedUpTo = 0;
  bool inExecutableComment = false;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'' || (c == '"' && !mode.ansiQuotes)) {
      i = SkipQuoted(sql, i, !mode.noBackslashEscapes);
    } else if (c == '"' || c == '`') {
      i = SkipQuoted(sql, i, false);
    } else if (c == '#') {
      i = SkipToLineEnd(sql, i);
    } else if (c == '-' && next == '-' &&
               (i + 2 >= sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' ')) {
      // The blank, control byte or end of text required after the dashes keeps "5--1" an
      // expression rather than a comment.
      i = SkipToLineEnd(sql, i);
    } else if (c == '/' && next == '*') {
      bool executable = (i + 2 < sql.size() && sql[i + 2] == '!') ||
                        (i + 3 < sql.size() && sql[i + 2] == 'M' && sql[i + 3] == '!');
      if (executable && !inExecutableComment) {
        inExecutableComment = true;
        i += sql[i + 2] == '!' ? 3 : 4;
      } else {
        size_t end = sql.find("*/", i + 2);
        i = end == std::string_view::npos ? sql.size() : end + 2;
      }
    } else if (c == '*' && next == '/' && inExecutableComment) {
      inExecutableComment = false;
      i += 2;
    } else if (c == '?') {
      if (used < params.size()) {
        out.append(sql.substr(copiedUpTo, i - copiedUpTo));
        out.append(quote(params[used]));
        copiedUpTo = i + 1;
      }
      // Counted even when the parameters have run out, so the error below can give the true number
      // of placeholders.
      ++used;
      ++i;
    } else {
      ++i;
    }
  }
  if (used != params.size()) {
    return Status::Error("mysql: the statement has " + std::to_string(used) +
                         " placeholder(s) but " + std::to_string(params.size()) +
                         " parameter(s) were given");
  }
  out.append(sql.substr(copiedUpTo));
  return out;
}

}  // namespace quorvel::db::driver
