// Filling the "?" placeholders of a MySQL statement text on the client side.
//
// The driver speaks only the text protocol, so bound parameters become
// quoted string literals spliced into the text. Only a "?" that the server's
// lexer would read as a token counts: not one inside a '...' or "..." string,
// a `...` identifier, or a comment (# ..., -- ..., /* ... */); the body of an
// executable comment (/*! ... */, /*M! ... */) is code and is scanned. The
// scan assumes a character set in which bytes below 0x80 are always ASCII
// (utf8mb4, latin1 and the like), which is what connections use unless a
// charset parameter says otherwise.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"

namespace quorvel::db::driver {

struct MysqlLexMode {
  bool noBackslashEscapes = false;  // sql_mode NO_BACKSLASH_ESCAPES
  bool ansiQuotes = false;          // sql_mode ANSI_QUOTES: "..." is an identifier
};

// Replaces the i-th placeholder by quote(params[i]). Fails, naming both
// counts, when the number of placeholders differs from params.size().
StatusOr<std::string> BindMysqlParams(std::string_view sql, const std::vector<std::string>& params,
                                      MysqlLexMode mode,
                                      const std::function<std::string(std::string_view)>& quote);

}  // namespace quorvel::db::driver
