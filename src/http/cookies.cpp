// Cookie header parsing.
#include "http/cookies.hpp"

#include "http/header_names.hpp"

namespace quorvel::http {
namespace {

// Splits Cookie headers into name and value pairs. One template walks a header as views, without
// copying, and hands each pair that passes the byte checks to a callback, whose return value
// decides whether the walk goes on. The parsing functions collect every such pair; the lookup
// stops at its first match.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls visit(name, value) for each well-formed cookie of one header, in
// order, until it returns true; true when it did.
template <typename Visit>
bool VisitCookies(std::string_view header, Visit visit) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi));
    // With no ';' left, semi is npos and semi + 1 would wrap to 0, giving the same header again
    // without end; the empty view ends the loop instead.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    // Only the first '=' splits, so a=b=c gives the value b=c. Blanks next to it are not trimmed:
    // "a =b" is skipped for the blank in its name, while "a= b" keeps the blank in its value.
    size_t eq = part.find('=');
    std::string_view name = eq == std::string_view::npos ? part : part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name.empty()) continue;
    bool nameOk = true;
    for (char c : name) nameOk = nameOk && IsTokenChar(static_cast<unsigned char>(c));
    if (!nameOk) continue;
    // The split at ';' came first, so quotes do not protect one: a="x;y" is cut into a="x and y",
    // and both pieces are skipped for their stray quote.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool valueOk = true;
    for (char c : value) valueOk = valueOk && IsCookieValueByte(static_cast<unsigned char>(c));
    if (!valueOk) continue;
    if (visit(name, value)) return true;
  }
  return false;
}

}  // namespace

std::vector<Cookie> ParseCookieHeader(std::string_view header) {
  std::vector<Cookie> cookies;
  VisitCookies(header, [&](std::string_view name, std::string_view value) {
    cookies.push_back(Cookie{std::string(name), std::string(value)});
    return false;
  });
  return cookies;
}

std::vector<Cookie> ParseCookies(const Request& request) {
  std::vector<Cookie> cookies;
  for (const Header& header : request.headers) {
    if (!EqualsIgnoreCase(header.name, "Cookie")) continue;
    for (Cookie& cookie : ParseCookieHeader(header.value)) cookies.push_back(std::move(cookie));
  }
  return cookies;
}

std::optional<std::string> FindCookie(const Request& request, std::string_view name) {
  std::optional<std::string> found;
  for (const Header& header : request.headers) {
    if (!EqualsIgnoreCase(header.name, "Cookie")) continue;
    bool hit = VisitCookies(header.value, [&](std::string_view cookieName, std::string_view value) {
      // A malformed cookie of this name does not get here, so a later well-formed one can still
      // match. An empty value is a hit too, distinct from nullopt.
      if (cookieName != name) return false;
      found.emplace(value);
      return true;
    });
    if (hit) break;
  }
  return found;
}

}  // namespace quorvel::http
