// The INI dialect of the configuration file: loading a file into sections of
// key/value texts, and reading a key as text, boolean or integer with
// %(name)s references expanded at read time.
//
// The dialect in brief (docs/configuration.md has the full rules):
//  - "#" or ";" first on a line starts a comment; leading white space
//    (any Unicode white space) is ignored;
//  - "[name]" starts or continues a section, named exactly as written;
//  - "key = value" or "key: value"; keys before the first header belong to
//    "DEFAULT"; the last occurrence of a key wins;
//  - values may be `back-quoted` or """triple-quoted""" (verbatim, may span
//    lines), continued with a trailing backslash, or cut at the first "#"
//    or ";" and then stripped of one pair of surrounding quotes.
//
// Thread safety: an IniFile is immutable after loading; concurrent reads
// are safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/status.hpp"

namespace quorvel::config {

class IniFile {
 public:
  // Reads and parses the file at `path`. Fails with the system's text for a
  // file that can't be opened or read ("open <path>: <reason>"), or with the
  // first syntax error; nothing of a file with an error is kept.
  static StatusOr<IniFile> Load(const std::string& path);

  // Parses the bytes of a file.
  static StatusOr<IniFile> Parse(std::string_view data);

  // The value of `key` in `section` with references expanded; empty when
  // the section or the key is missing. Only `section` itself is consulted.
  std::string GetString(std::string_view section, std::string_view key) const;

  // The expanded value read as a boolean or a signed 64-bit integer; a
  // missing or empty value is an error like any other malformed one.
  StatusOr<bool> GetBool(std::string_view section, std::string_view key) const;
  StatusOr<int64_t> GetInt(std::string_view section, std::string_view key) const;

  // The value as stored (references unexpanded), or null when missing.
  const std::string* Raw(std::string_view section, std::string_view key) const;

  bool HasSection(std::string_view section) const;

  // Every section ("DEFAULT" always among them) with its stored values.
  using Keys = std::map<std::string, std::string, std::less<>>;
  const std::map<std::string, Keys, std::less<>>& Sections() const { return sections_; }

  // Replacing references stops after this many replacements.
  static constexpr int kMaxReplacements = 99;
  // ...or when a replacement would make the text longer than this: a few
  // self-referencing keys could otherwise double it on every round.
  static constexpr size_t kMaxExpandedBytes = 1 << 20;

 private:
  IniFile();
  std::string Expand(std::string_view section, std::string_view key, const std::string& value) const;

  std::map<std::string, Keys, std::less<>> sections_;

  friend class IniParser;
};

// The boolean spellings: 1 t T true True TRUE y yes Yes YES on On ON and
// 0 f F false False FALSE n no No NO off Off OFF. Anything else fails with
// `parsing "<text>": invalid syntax`.
StatusOr<bool> ParseIniBool(std::string_view text);

// An optional sign and a decimal, 0x/0X hexadecimal, 0o/0O or leading-zero
// octal, or 0b/0B binary number, with single underscores allowed between
// digits and after a prefix; it must fit a signed 64-bit integer. Fails with
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
StatusOr<int64_t> ParseIniInt(std::string_view text);

// `text` in double quotes with double quotes, backslashes, control
// characters and bytes that are not UTF-8 written as backslash sequences
// (a line feed as \n), the form the unclosed-quote error uses.
std::string QuoteText(std::string_view text);

}  // namespace quorvel::config
