// The canonical letter case of header names, as used wherever headers are
// shown to people (the verbose request log): "content-type" and
// "CONTENT-TYPE" both become "Content-Type".
#pragma once

#include <string>
#include <string_view>

namespace quorvel::http {

// The first letter and every letter after a hyphen in upper case, all other
// letters in lower case. A name holding a byte that may not appear in a
// header name (a blank, a colon, a control byte...) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// ASCII case-insensitive equality, for header names and schemes.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace quorvel::http
