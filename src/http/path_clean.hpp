// Request targets and the clean form of paths. Only clean paths reach the
// request handler; an unclean one is answered with a permanent redirect to
// its clean form, so that every resource has exactly one spelling.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::http {

// The clean form of an absolute path: repeated slashes collapsed, "."
// segments dropped, each ".." removing the segment before it (never climbing
// above the root), an empty result becoming "/". A trailing slash of `path`
// is kept. Works on the raw bytes: percent-escapes are not decoded.
std::string CleanPath(std::string_view path);

// The Location of the redirect to `cleanPath` (a CleanPath result) and the
// query ("?" and `query` when `hasQuery`). Every byte outside the URI
// grammar of a path (or a query) is percent-escaped: a backslash, which
// browsers read as a slash, control bytes and blanks, which they drop, and
// bytes over 0x7e. So the result never begins with "//" or "/\\" or
// anything else a client reads as the name of another host.
std::string RedirectLocation(std::string_view cleanPath, std::string_view query, bool hasQuery);

// A request target split into path and query.
struct Target {
  bool ok = false;    // false: the target names no path ("*", authority-form, garbage)
  std::string path;   // starts with "/"
  std::string query;  // after the first "?", without it
  bool hasQuery = false;
};

// Accepts origin-form ("/a/b?q") and absolute-form ("http://host/a?q", whose
// path is used; an empty path is "/"). Everything else, the asterisk-form of
// OPTIONS included, is not ok.
Target ParseTarget(std::string_view target);

}  // namespace quorvel::http
