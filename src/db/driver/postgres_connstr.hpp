// Whether libpq can use a connection string, said without quoting it.
//
// libpq's own parse errors quote the text around the fault, which may be a
// password ("missing "=" after "sesame""), and so do its later complaints
// about a port, a mode or a number it cannot read. These texts reach the
// log and every client whose Login fails, so the check here names the
// problem and leaves the string's content out.
#pragma once

#include <string_view>

#include "base/status.hpp"

namespace quorvel::db::driver {

// Ok when libpq parses `connStr` (key=value pairs or a postgres:// URI) and
// the values it would otherwise refuse only when connecting (ports, modes,
// numbers, host names) are well formed; else an error that says what is
// wrong without any of the string's text.
Status CheckPostgresConnStr(std::string_view connStr);

}  // namespace quorvel::db::driver
