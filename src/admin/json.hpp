// JSON text for the admin side's answers. Much of what they show was chosen
// by clients (user and device ids, SQL), so every string is escaped to come
// out as valid JSON whatever its bytes.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::admin {

// Appends `text` as a JSON string, quotes included: `"` and `\` escaped,
// control characters (and DEL, U+2028, U+2029, so that the text is also safe
// inside a script) as \u escapes or their short forms, well-formed UTF-8 as
// it is, and each maximal ill-formed subsequence (a stray continuation byte,
// a cut sequence, an overlong form, a surrogate, a code point past U+10FFFF)
// replaced by one \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace quorvel::admin
