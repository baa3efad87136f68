// The INI reader: any bytes load or fail with a text, every loaded value
// reads as text, boolean and integer (references expanded), and a file
// without carriage returns reads the same with CR LF line ends (values kept
// but for the carriage returns a quoted value spanning lines keeps) and
// with a UTF-8 byte-order mark in front.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/ini.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quorvel;
using config::IniFile;

auto WithoutCarriageReturns(const IniFile& file) {
  auto sections = file.Sections();
  for (auto& [name, keys] : sections) {
    for (auto& [key, value] : keys) std::erase(value, '\r');
  }
  return sections;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  StatusOr<IniFile> file = IniFile::Parse(text);
  if (!file.ok()) {
    if (file.status().message().empty()) fuzz::Fail("a load error without a text");
  } else {
    // A few self-referencing keys expand to a mebibyte in 99 rounds; the
    // reads are capped so that such files do not starve the rest.
    int reads = 0;
    for (const auto& [section, keys] : file->Sections()) {
      for (const auto& [key, value] : keys) {
        if (++reads > 32) break;
        std::string read = file->GetString(section, key);
        if (read.size() > std::max(value.size(), IniFile::kMaxExpandedBytes)) {
          fuzz::Fail("expansion beyond its bound", key);
        }
        (void)config::ParseIniBool(read);
        (void)config::ParseIniInt(read);
      }
    }
  }

  if (text.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    StatusOr<IniFile> other = IniFile::Parse(crlf);
    if (other.ok() != file.ok()) fuzz::Fail("CR LF changes whether the file loads", config::QuoteText(text));
    if (file.ok() && WithoutCarriageReturns(*other) != file->Sections()) {
      fuzz::Fail("CR LF changes what the file holds", config::QuoteText(text));
    }
  }
  if (text.empty() || (text[0] != '\xEF' && text[0] != '\xFE' && text[0] != '\xFF')) {
    StatusOr<IniFile> marked = IniFile::Parse("\xEF\xBB\xBF" + text);
    if (marked.ok() != file.ok() || (file.ok() && marked->Sections() != file->Sections())) {
      fuzz::Fail("a byte-order mark changes the file", config::QuoteText(text));
    }
  }
  return 0;
}
