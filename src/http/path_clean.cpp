// Path cleaning and request-target parsing.
#include "http/path_clean.hpp"

#include <vector>

namespace quorvel::http {

// Splits a request target into path and query, reduces a path to its clean form and builds the
// escaped text of a redirect to it. ParseTarget copies its parts out unchanged, CleanPath keeps a
// stack of segments that ".." pops, and RedirectLocation escapes path and query separately,
// because "?" may stand unescaped only in the query. The functions share no state, so a caller
// passes the result of one to the next.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  // The last segment ends at size(), which puts i at size() + 1 and stops the loop. "/a/./b/../c"
  // pushes a and b, pops b, pushes c and gives "/a/c".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    if (segment.empty() || segment == ".") {
      // repeated slash or current directory: nothing to keep
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(segment);
    }
    i = slash + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean.push_back('/');
    clean.append(segment);
  }
  if (clean.empty()) return "/";
  // The root has returned above, so this cannot make "//". Only a final slash counts: "/a/b/"
  // keeps it, while "/a/b/.." becomes "/a".
  if (!path.empty() && path.back() == '/') clean.push_back('/');
  return clean;
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 pchar, less "%" (checked apart), plus "/"; "?" too in a query.
bool IsUriChar(unsigned char c, bool inQuery) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    case '?':
      return inQuery;
    default:
      return false;
  }
}

// A "%" that starts a valid escape is copied as it is, so "%2F" is not escaped twice; its two
// digits follow as ordinary characters. Any other "%" is escaped itself: "%zz" becomes "%25zz".
void AppendEscaped(std::string& out, std::string_view text, bool inQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes over 0x7f; a negative char would
    // index outside kHex.
    auto c = static_cast<unsigned char>(text[i]);
    bool escapeSequence = c == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]);
    if (IsUriChar(c, inQuery) || escapeSequence) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::string RedirectLocation(std::string_view cleanPath, std::string_view query, bool hasQuery) {
  std::string location;
  location.reserve(cleanPath.size() + query.size() + 8);
  AppendEscaped(location, cleanPath, false);
  if (hasQuery) {
    location.push_back('?');
    AppendEscaped(location, query, true);
  }
  // A clean path has no repeated slash, and no backslash is left; this is
  // for a caller that passes a path that is not clean.
  while (location.size() >= 2 && location[0] == '/' && location[1] == '/') location.erase(0, 1);
  return location;
}

Target ParseTarget(std::string_view target) {
  Target parsed;
  std::string_view rest = target;
  if (rest.empty()) return parsed;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return parsed;
    for (char c : rest.substr(0, colon)) {
      bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!schemeChar) return parsed;
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?#");
    if (end == 0) return parsed;  // no authority
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (rest.empty() || rest.front() != '/') {
      // "http://host" or "http://host?q": the path is "/"
      parsed.path.push_back('/');  // (assigning "/" trips a false -Wrestrict in GCC 12)
      if (!rest.empty() && rest.front() == '?') {
        parsed.hasQuery = true;
        parsed.query = std::string(rest.substr(1));
      }
      parsed.ok = true;
      return parsed;
    }
  }
  // Without a "?" q is npos and substr takes the whole rest. "/a?" sets hasQuery with an empty
  // query, which lets a redirect keep the bare "?".
  size_t q = rest.find('?');
  parsed.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    parsed.hasQuery = true;
    parsed.query = std::string(rest.substr(q + 1));
  }
  parsed.ok = true;
  return parsed;
}

}  // namespace quorvel::http
