// Canonical header names.
#include "http/header_names.hpp"

namespace quorvel::http {
namespace {

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// ASCII only, whatever the locale: bytes over 0x7f pass through unchanged.
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // Checked before anything is recased, so one bad byte leaves the whole name as it came:
    // "content type" stays in lower case.
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    c = upper ? ToUpper(c) : ToLower(c);
    // Set for the next character: "WWW-AUTHENTICATE" becomes "Www-Authenticate", with only the
    // letter after the hyphen raised again.
    upper = c == '-';
  }
  return key;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below, where only a.size() bounds the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvel::http
