// The INI reader: a line-by-line parser of the configuration dialect and the
// typed reads of its values.
#include "config/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace quorvel::config {
namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";

// The multi-byte UTF-8 encodings of the Unicode white space characters
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Matching the encoded bytes is the same as decoding the rune: each
// begins with a lead byte and is valid on its own.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t LeadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t TrailingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view TrimLeft(std::string_view s) {
  while (size_t n = LeadingSpaceLen(s)) s.remove_prefix(n);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (size_t n = TrailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// True when `s` is at least two characters, begins and ends with `quote`,
// and holds no other `quote`.
bool SurroundedBy(std::string_view s, char quote) {
  return s.size() >= 2 && s.front() == quote && s.back() == quote &&
         s.substr(1).find(quote) == s.size() - 2;
}

// Decodes the UTF-8 sequence at the start of `s`; returns the code point and
// sets `len`, or returns -1 (len 1) for a byte that doesn't start a valid one.
int32_t DecodeRune(std::string_view s, size_t& len) {
  len = 1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n;
  int32_t r;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < n) return -1;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return r;
}

Status SyntaxError(std::string message) { return Status::Error(std::move(message)); }

}  // namespace

// Reads the file the way the dialect's rules are stated: one line at a time,
// where a line keeps its line feed and the last one may lack it. The value
// readers may consume further lines.
class IniParser {
 public:
  explicit IniParser(std::string_view data) : data_(data) {}

  StatusOr<IniFile> Run() {
    SkipByteOrderMark();
    IniFile file;
    IniFile::Keys* section = &file.sections_[std::string(kDefaultSection)];
    while (!eof_) {
      std::string_view raw = ReadLine();
      std::string_view line = TrimLeft(raw);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;

      if (line.front() == '[') {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos) {
          return SyntaxError("unclosed section: " + std::string(raw));
        }
        std::string name(line.substr(1, close - 1));
        if (name.empty()) return SyntaxError("empty section name");
        section = &file.sections_[name];
        continue;
      }

      std::string key;
      size_t valueStart;
      if (Status s = ReadKeyName(raw, line, key, valueStart); !s.ok()) return s;
      StatusOr<std::string> value = ReadValue(line.substr(valueStart));
      if (!value.ok()) return value.status();
      section->insert_or_assign(std::move(key), std::move(value).value());
    }
    return file;
  }

 private:
  void SkipByteOrderMark() {
    if (data_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    } else if (data_.starts_with("\xFE\xFF") || data_.starts_with("\xFF\xFE")) {
      // Only the mark is skipped; the rest is still read as bytes.
      pos_ = 2;
    }
  }

  // The next line with its line feed. At the end of the data returns what
  // is left (possibly nothing) and sets eof_.
  std::string_view ReadLine() {
    if (pos_ >= data_.size()) {
      eof_ = true;
      return {};
    }
    size_t nl = data_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? data_.size() : nl + 1;
    std::string_view line = data_.substr(pos_, end - pos_);
    pos_ = end;
    if (nl == std::string_view::npos) eof_ = true;
    return line;
  }

  // `line` is `raw` without its leading white space. Sets the trimmed key
  // name and the offset in `line` just after the delimiter.
  static Status ReadKeyName(std::string_view raw, std::string_view line, std::string& key,
                            size_t& valueStart) {
    std::string_view quote;
    if (line.front() == '"') {
      // The line's length counts its line end as one character, so that a
      // CR LF line reads as its LF twin does.
      size_t length = line.size() - (line.ends_with("\r\n") ? 1 : 0);
      quote = length > 6 && line.starts_with("\"\"\"") ? "\"\"\"" : "\"";
    } else if (line.front() == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      size_t close = line.find(quote, quote.size());
      if (close == std::string_view::npos) {
        return SyntaxError("missing closing key quote: " + std::string(raw));
      }
      size_t delim = line.find_first_of("=:", close + quote.size());
      if (delim == std::string_view::npos) {
        return SyntaxError("key-value delimiter not found: " + std::string(raw));
      }
      key = Trim(line.substr(quote.size(), close - quote.size()));
      valueStart = delim + 1;
      return Status::Ok();
    }
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return SyntaxError("key-value delimiter not found: " + std::string(raw));
    }
    if (delim == 0) return SyntaxError("empty key name: " + std::string(raw));
    key = Trim(line.substr(0, delim));
    valueStart = delim + 1;
    return Status::Ok();
  }

  // `rest` is what follows the delimiter, line end included.
  StatusOr<std::string> ReadValue(std::string_view rest) {
    std::string_view v = TrimLeft(rest);
    if (v.empty()) return std::string();

    std::string_view quote;
    if (v.size() > 3 && v.starts_with("\"\"\"")) {
      quote = "\"\"\"";
    } else if (v.front() == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      std::string_view inner = v.substr(quote.size());
      size_t close = inner.rfind(quote);
      if (close == std::string_view::npos) return ReadQuotedLines(v, std::string(inner), quote);
      return std::string(inner.substr(0, close));
    }

    std::string_view t = Trim(v);  // not empty: v starts with a non-space
    if (t.back() == '\\') {
      t.remove_suffix(1);
      return ReadContinuation(std::string(t));
    }
    if (size_t c = t.find_first_of("#;"); c != std::string_view::npos) t = Trim(t.substr(0, c));
    if (SurroundedBy(t, '\'') || SurroundedBy(t, '"')) t = t.substr(1, t.size() - 2);
    return std::string(t);
  }

  // A quoted value without its closing quote on the first line: takes whole
  // lines, line ends and carriage returns kept, up to the last closing quote
  // of the first line that has one.
  StatusOr<std::string> ReadQuotedLines(std::string_view firstLine, std::string value,
                                        std::string_view quote) {
    for (;;) {
      std::string_view next = ReadLine();
      size_t close = next.rfind(quote);
      if (close != std::string_view::npos) {
        value.append(next.substr(0, close));
        return value;
      }
      value.append(next);
      if (eof_) {
        return SyntaxError("missing closing key quote from " + QuoteText(firstLine) + " to " +
                           QuoteText(next));
      }
    }
  }

  // Joins trimmed lines while the joined text ends with a backslash; an
  // empty line (consumed) or the end of the data stops it.
  std::string ReadContinuation(std::string value) {
    for (;;) {
      std::string_view next = Trim(ReadLine());
      if (next.empty()) return value;
      value.append(next);
      if (value.back() != '\\') return value;
      value.pop_back();
    }
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool eof_ = false;
};

IniFile::IniFile() = default;

StatusOr<IniFile> IniFile::Parse(std::string_view data) { return IniParser(data).Run(); }

StatusOr<IniFile> IniFile::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(data);
}

const std::string* IniFile::Raw(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

bool IniFile::HasSection(std::string_view section) const { return sections_.contains(section); }

std::string IniFile::GetString(std::string_view section, std::string_view key) const {
  const std::string* raw = Raw(section, key);
  return raw ? Expand(section, key, *raw) : std::string();
}

StatusOr<bool> IniFile::GetBool(std::string_view section, std::string_view key) const {
  return ParseIniBool(GetString(section, key));
}

StatusOr<int64_t> IniFile::GetInt(std::string_view section, std::string_view key) const {
  return ParseIniInt(GetString(section, key));
}

std::string IniFile::Expand(std::string_view section, std::string_view key,
                            const std::string& value) const {
  if (value.find('%') == std::string::npos) return value;
  std::string text = value;
  for (int round = 0; round < kMaxReplacements; ++round) {
    // The leftmost "%(name)s": the name runs to the first ")" and must not
    // be empty; a "%(" without a fitting end is ordinary text.
    std::string_view ref;
    std::string_view name;
    for (size_t p = text.find("%("); p != std::string::npos; p = text.find("%(", p + 1)) {
      size_t close = text.find(')', p + 2);
      if (close == std::string::npos) break;
      if (close > p + 2 && close + 1 < text.size() && text[close + 1] == 's') {
        ref = std::string_view(text).substr(p, close + 2 - p);
        name = std::string_view(text).substr(p + 2, close - p - 2);
        break;
      }
    }
    if (ref.empty()) break;

    const std::string* target = nullptr;
    if (name != key) target = Raw(section, name);
    if (target == nullptr) target = Raw(kDefaultSection, name);
    if (target == nullptr) break;

    size_t count = 0;
    for (size_t p = text.find(ref); p != std::string::npos; p = text.find(ref, p + ref.size())) {
      ++count;
    }
    size_t newSize = text.size() - count * ref.size() + count * target->size();
    if (newSize > kMaxExpandedBytes && newSize > text.size()) break;

    std::string out;
    out.reserve(newSize);
    size_t from = 0;
    for (size_t p = text.find(ref); p != std::string::npos; p = text.find(ref, from)) {
      out.append(text, from, p - from);
      out.append(*target);
      from = p + ref.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

StatusOr<bool> ParseIniBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",    "t",   "T",   "true", "True", "TRUE", "y",
                                               "yes",  "Yes", "YES", "on",   "On",   "ON"};
  static constexpr std::string_view kFalse[] = {"0",   "f",  "F",  "false", "False", "FALSE", "n",
                                                "no",  "No", "NO", "off",   "Off",   "OFF"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return Status::Error("parsing \"" + std::string(text) + "\": invalid syntax");
}

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or follow a base prefix, and never
// end the number. `s` is the number without its sign.
bool UnderscoresOk(std::string_view s, bool hex) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

StatusOr<int64_t> ParseIniInt(std::string_view text) {
  auto syntax = [&] { return Status::Error("parsing " + QuoteText(text) + ": invalid syntax"); };
  auto range = [&] { return Status::Error("parsing " + QuoteText(text) + ": value out of range"); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();

  unsigned base = 10;
  std::string_view digits = s;
  if (s.front() == '0') {
    char p = s.size() >= 3 ? Lower(s[1]) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    digits.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }

  // The whole text is checked before its size, so a malformed number is
  // reported as malformed however long it is.
  bool underscores = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                 : Lower(c) >= 'a' && Lower(c) <= 'z' ? static_cast<unsigned>(Lower(c) - 'a' + 10)
                                                      : 99;
    if (d >= base) return syntax();
  }
  if (underscores && !UnderscoresOk(s, base == 16)) return syntax();

  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t n = 0;
  for (char c : digits) {
    if (c == '_') continue;
    unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                                      : static_cast<unsigned>(Lower(c) - 'a' + 10);
    if (n > (kLimit - d) / base) return range();
    n = n * base + d;
  }
  if (!negative && n == kLimit) return range();
  if (negative) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::string QuoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len;
    int32_t r = DecodeRune(text.substr(i), len);
    auto hexByte = [&](unsigned char b) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    };
    if (r < 0) {
      hexByte(static_cast<unsigned char>(text[i]));
    } else if (r < 0x80) {
      char c = static_cast<char>(r);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            hexByte(static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    } else if (r < 0xA0 || LeadingSpaceLen(text.substr(i)) > 0 || r == 0xFEFF) {
      // C1 controls and invisible spaces would not show in a log line.
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace quorvel::config
