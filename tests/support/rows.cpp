// Reading back the XML of written rows.
#include "support/rows.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::testing {
namespace {

// Turns the five named XML references and numeric ones below 0x80 back into characters, so "a &lt;
// b" becomes "a < b"; an unknown or unterminated reference throws.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    size_t end = text.find(';', i);
    if (end == std::string_view::npos) throw std::runtime_error("unterminated reference");
    std::string_view ref = text.substr(i + 1, end - i - 1);
    if (ref == "amp") out.push_back('&');
    else if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (!ref.empty() && ref[0] == '#') {
      bool hex = ref.size() > 1 && ref[1] == 'x';
      // For "&#x41;" ref is "#x41": two characters are skipped and "41" read in base 16 gives 65,
      // 'A'. "&#10;" skips one and reads base 10, a newline.
      long code = std::strtol(std::string(ref.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
      if (code < 0x80) out.push_back(static_cast<char>(code));
      else throw std::runtime_error("the writer never writes a reference above 0x7F");
    } else {
      throw std::runtime_error("unknown reference &" + std::string(ref) + ";");
    }
    // Stops on the ';', which the loop's own increment then steps over.
    i = end;
  }
  return out;
}

// The text of <tag>...</tag> at `pos` (moved past it), or nothing if the
// element is not there.
bool Take(std::string_view xml, size_t& pos, std::string_view tag, std::string& text) {
  std::string open = "<" + std::string(tag) + ">";
  if (xml.compare(pos, open.size(), open) != 0) return false;
  std::string close = "</" + std::string(tag) + ">";
  size_t end = xml.find(close, pos + open.size());
  if (end == std::string_view::npos) throw std::runtime_error("no " + close);
  // Unescaped only after the closing tag is found, so an escaped "&lt;/name&gt;" inside the text
  // can't end the element early.
  text = Unescape(xml.substr(pos + open.size(), end - pos - open.size()));
  pos = end + close.size();
  return true;
}

// Moves `pos` only on a match, so after a failure the caller can try another literal at the same
// place.
bool Skip(std::string_view xml, size_t& pos, std::string_view literal) {
  if (xml.compare(pos, literal.size(), literal) != 0) return false;
  pos += literal.size();
  return true;
}

}  // namespace

// Returns the rows held as XML in Encoded first, then those held as objects. The XML must match
// exactly, with no whitespace between tags; anything else throws with its position.
std::vector<soap::ArrayOfCol> RowsOf(const soap::ArrayOfArrayOfCol& rows) {
  std::vector<soap::ArrayOfCol> out;
  std::string_view xml = rows.Encoded;
  size_t pos = 0;
  while (pos < xml.size()) {
    if (!Skip(xml, pos, "<ArrayOfCol>")) throw std::runtime_error("expected <ArrayOfCol> at " + std::to_string(pos));
    soap::ArrayOfCol& row = out.emplace_back();
    while (Skip(xml, pos, "<Col>")) {
      soap::Col& col = row.Col.emplace_back();
      // The name has to come before the value. Either may be absent, which leaves its field as
      // constructed; in the wrong order, the check for </Col> throws.
      Take(xml, pos, "name", col.Name);
      Take(xml, pos, "value", col.Value);
      if (!Skip(xml, pos, "</Col>")) throw std::runtime_error("expected </Col> at " + std::to_string(pos));
    }
    if (!Skip(xml, pos, "</ArrayOfCol>")) throw std::runtime_error("expected </ArrayOfCol> at " + std::to_string(pos));
  }
  for (const soap::ArrayOfCol& row : rows.ArrayOfCol) out.push_back(row);
  return out;
}

}  // namespace quorvel::testing
