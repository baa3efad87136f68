// The INI dialect: parsing, the syntax errors, references, and the boolean
// and integer reads.
#include "config/ini.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace quorvel::config {
namespace {

IniFile MustParse(std::string_view text) {
  StatusOr<IniFile> f = IniFile::Parse(text);
  EXPECT_TRUE(f.ok()) << f.status().message();
  if (!f.ok()) return IniFile::Parse("").value();
  return std::move(f).value();
}

struct ValueCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::string want;
};

TEST(IniParse, ValuesTable) {
  const std::vector<ValueCase> cases = {
      {"plain", "[s]\nk = v\n", "s", "k", "v"},
      {"colon delimiter", "[s]\nk: v", "s", "k", "v"},
      {"first delimiter splits", "[s]\nk = a:b=c\n", "s", "k", "a:b=c"},
      {"colon before equals", "[s]\nk: a=b\n", "s", "k", "a=b"},
      {"key trimmed, inner blank kept", "[s]\n  my key \t= v\n", "s", "my key", "v"},
      {"comment lines", "# [x]\n; k=1\n[s]\n  #k=2\nk=3\n", "s", "k", "3"},
      {"unicode white space before key", "[s]\n\xC2\xA0\xE3\x80\x80k=v\n", "s", "k", "v"},
      {"unicode white space before comment", "[s]\nk=1\n\xE2\x80\x83# k=2\n", "s", "k", "1"},
      {"white-space-only line skipped", "[s]\n \t\xE2\x80\xA8\nk=v\n", "s", "k", "v"},
      {"keys before a header go to DEFAULT", "k=v\n[s]\n", "DEFAULT", "k", "v"},
      {"DEFAULT header continues it", "a=1\n[s]\n[DEFAULT]\nb=2\n", "DEFAULT", "b", "2"},
      {"section name kept as written", "[ server ]\nk=v\n", " server ", "k", "v"},
      {"name runs to the last bracket", "[a]b] trailing\nk=v\n", "a]b", "k", "v"},
      {"header continues a section", "[s]\na=1\n[t]\nb=2\n[s]\nc=3\n", "s", "a", "1"},
      {"last occurrence wins", "[s]\nk=1\n[t]\nk=x\n[s]\nk=2\n", "s", "k", "2"},
      {"CR LF", "[s]\r\nk = v \r\n", "s", "k", "v"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
      {"UTF-16 BE mark skipped", "\xFE\xFF[s]\nk=v\n", "s", "k", "v"},
      {"UTF-16 LE mark skipped", "\xFF\xFEk=v\n", "DEFAULT", "k", "v"},
      {"half a UTF-8 mark is data", "\xEF\xBBk=v\n", "DEFAULT", "\xEF\xBBk", "v"},
      {"double-quoted key", "[s]\n\"a=b\" = v\n", "s", "a=b", "v"},
      {"back-quoted key", "[s]\n`a:b`: v\n", "s", "a:b", "v"},
      {"triple-quoted key", "[s]\n\"\"\"a\"=b\"\"\" = v\n", "s", "a\"=b", "v"},
      {"quoted key trimmed, text before delimiter dropped", "[s]\n\" k \" x = v\n", "s", "k",
       "v"},
      {"six characters: single quote", "[s]\n\"\"\"=1\n", "s", "", "1"},
      {"last line without line feed", "[s]\nk=v", "s", "k", "v"},
      // (a) empty
      {"empty value", "[s]\nk =\nj=1", "s", "k", ""},
      {"blank value", "[s]\nk =   \t\nj=1", "s", "k", ""},
      // (b) quoted
      {"back-quoted keeps comment characters", "[s]\nk = `a # b ; c`  ignored\n", "s", "k",
       "a # b ; c"},
      {"back-quoted untrimmed", "[s]\nk = ` a `\n", "s", "k", " a "},
      {"back-quote runs to the last one", "[s]\nk = `a`b`c\n", "s", "k", "a`b"},
      {"triple-quoted", "[s]\nk = \"\"\"x;\"y\"#\"\"\" z\n", "s", "k", "x;\"y\"#"},
      {"triple-quoted empty", "[s]\nk = \"\"\"\"\"\"\n", "s", "k", ""},
      {"back-quoted over lines", "[s]\nk = `one\ntwo\nthree` rest\nj=1\n", "s", "k",
       "one\ntwo\nthree"},
      {"multi-line keeps carriage returns", "[s]\r\nk = `a\r\nb`\r\n", "s", "k", "a\r\nb"},
      {"multi-line ends at the last quote of its line", "[s]\nk = `a\nb`c`d\n", "s", "k",
       "a\nb`c"},
      {"triple-quoted over lines", "[s]\nk = \"\"\"a\n\"b\"\n\"\"\"\n", "s", "k", "a\n\"b\"\n"},
      {"lines after a multi-line value are keys again", "[s]\nk = `a\nb`\nj = 2\n", "s", "j",
       "2"},
      {"triple quote ending the file is plain", "[s]\nk = \"\"\"", "s", "k", "\"\"\""},
      {"triple quote before the last line feed", "[s]\nk = \"\"\"\nx\"\"\"", "s", "k", "\nx"},
      // (c) continuation
      {"continuation joins trimmed lines", "[s]\nk = a \\\n   b\\\n c  \nj=1\n", "s", "k", "a bc"},
      {"continuation stops at an empty line", "[s]\nk = a\\\n\nj=2\n", "s", "k", "a"},
      {"empty line is consumed", "[s]\nk = a\\\n\nj=2\n", "s", "j", "2"},
      {"continued text keeps comments and quotes", "[s]\nk = \"a\\\n#b;c\"\n", "s", "k",
       "\"a#b;c\""},
      {"continuation swallows a header line", "[s]\nk = a\\\n[t]\nj=1\n", "s", "k", "a[t]"},
      {"key after swallowed header stays in section", "[s]\nk = a\\\n[t]\nj=1\n", "s", "j", "1"},
      {"continuation at end of file", "[s]\nk = a\\", "s", "k", "a"},
      {"continuation to end of file", "[s]\nk = a\\\nb\\", "s", "k", "ab"},
      {"inner blanks of a continued line kept", "[s]\nk = a\\\nb \\ \nc\n", "s", "k", "ab c"},
      // (d) comments
      {"comment cuts the value", "[s]\nconstr = server=db1;user id=app\n", "s", "constr",
       "server=db1"},
      {"hash needs no blank", "[s]\nk = a#b\n", "s", "k", "a"},
      {"double quotes don't protect", "[s]\nk = \"a;b\"\n", "s", "k", "\"a"},
      // (e) one pair of quotes
      {"double quotes removed", "[s]\nk = \"a b\"\n", "s", "k", "a b"},
      {"single quotes removed", "[s]\nk = 'a'\n", "s", "k", "a"},
      {"quotes removed after comment", "[s]\nk = \"a\" # note\n", "s", "k", "a"},
      {"inner quote keeps them", "[s]\nk = 'a'b'\n", "s", "k", "'a'b'"},
      {"mixed quotes kept", "[s]\nk = 'a\"\n", "s", "k", "'a\""},
      {"empty quotes", "[s]\nk = \"\"\n", "s", "k", ""},
      {"single quote char kept", "[s]\nk = \"\n", "s", "k", "\""},
      {"backslash is ordinary", "[s]\nk = 'a\\'x\n", "s", "k", "'a\\'x"},
      {"dollar is ordinary", "[s]\nk = $HOME\n", "s", "k", "$HOME"},
      // case
      {"keys are case-sensitive", "[s]\nPort=1\nport=2\n", "s", "Port", "1"},
      {"sections are case-sensitive", "[Server]\nk=1\n[server]\nk=2\n", "Server", "k", "1"},
      // misses
      {"missing key is empty", "[s]\nk=v\n", "s", "nope", ""},
      {"missing section is empty", "[s]\nk=v\n", "t", "k", ""},
      {"DEFAULT doesn't stand in", "k=v\n[s]\n", "s", "k", ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile f = MustParse(c.text);
    EXPECT_EQ(f.GetString(c.section, c.key), c.want);
  }
}

TEST(IniParse, CrLfAndMarksReadLikePlainFile) {
  const std::string plain =
      "top = 1\n[server]\ndb = postgres\nconstr = `host=a;b` x\nport = 8_080 ; c\n"
      "list = a \\\n  b\n\n[ssl]\ncertFile = \"/c.pem\"\n";
  std::string crlf;
  for (char c : plain) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  IniFile want = MustParse(plain);
  EXPECT_EQ(MustParse(crlf).Sections(), want.Sections());
  EXPECT_EQ(MustParse("\xEF\xBB\xBF" + plain).Sections(), want.Sections());
  EXPECT_EQ(MustParse("\xEF\xBB\xBF" + crlf).Sections(), want.Sections());
  EXPECT_EQ(want.GetString("server", "constr"), "host=a;b");
  EXPECT_EQ(want.GetString("server", "list"), "a b");
  EXPECT_EQ(want.GetString("ssl", "certFile"), "/c.pem");

  // Whether a line is long enough for a triple-quoted key does not depend
  // on its line end: five bytes and a line end are a plain quoted key "".
  EXPECT_EQ(MustParse("[s]\r\n\"\"\"=1\r\n").Sections(), MustParse("[s]\n\"\"\"=1\n").Sections());
  EXPECT_EQ(MustParse("[s]\r\n\"\"\"=1\r\n").GetString("s", ""), "1");
}

TEST(IniParse, DefaultSectionAlwaysExists) {
  EXPECT_TRUE(MustParse("").HasSection("DEFAULT"));
  EXPECT_TRUE(MustParse("[s]\n").HasSection("s"));
  EXPECT_FALSE(MustParse("[s]\n").HasSection("t"));
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string want;
};

TEST(IniParse, ErrorsTable) {
  const std::vector<ErrorCase> cases = {
      {"unclosed section", "[server\nk=v\n", "unclosed section: [server\n"},
      {"unclosed section at end", "k=v\n  [server", "unclosed section:   [server"},
      {"empty section name", "[]\n", "empty section name"},
      {"no delimiter", "[s]\nport 8080\n", "key-value delimiter not found: port 8080\n"},
      {"no delimiter, CR LF", "[s]\r\nport 8080\r\n",
       "key-value delimiter not found: port 8080\r\n"},
      {"no delimiter, indented", "[s]\n\tport 8080", "key-value delimiter not found: \tport 8080"},
      {"empty key name", "[s]\n= v\n", "empty key name: = v\n"},
      {"empty key name after blanks", "[s]\n  : v", "empty key name:   : v"},
      {"unclosed double-quoted key", "[s]\n\"abc = v\n", "missing closing key quote: \"abc = v\n"},
      {"unclosed back-quoted key", "[s]\n`abc = v\n", "missing closing key quote: `abc = v\n"},
      {"seven characters: triple quote", "[s]\n\"\"\"\"=1\n",
       "missing closing key quote: \"\"\"\"=1\n"},
      {"no delimiter after quoted key", "[s]\n`k` v\n", "key-value delimiter not found: `k` v\n"},
      {"back-quoted value never closed", "[s]\nk = `abc\ndef\n",
       "missing closing key quote from \"`abc\\n\" to \"\""},
      {"never closed, last line without feed", "[s]\nk = `abc\ndef",
       "missing closing key quote from \"`abc\\n\" to \"def\""},
      {"never closed on the last line", "[s]\nk = `abc",
       "missing closing key quote from \"`abc\" to \"\""},
      {"triple-quoted value never closed", "[s]\nk = \"\"\"a\"b\\c\r\nx\"\"\n",
       "missing closing key quote from \"\\\"\\\"\\\"a\\\"b\\\\c\\r\\n\" to \"\""},
      {"first error ends the load", "[s]\nk=v\nbad line\n[\n", "key-value delimiter not found: bad line\n"},
      {"error after a good multi-line value", "[s]\nk=`a\nb`\n[x\n", "unclosed section: [x\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<IniFile> f = IniFile::Parse(c.text);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.status().message(), c.want);
  }
}

TEST(IniLoad, ReadsFileAndReportsSystemErrors) {
  testing::ScratchDir dir;
  std::string path = dir.Write("a.ini", "[s]\nk = v\n");
  StatusOr<IniFile> f = IniFile::Load(path);
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->GetString("s", "k"), "v");

  StatusOr<IniFile> missing = IniFile::Load(dir.File("none.ini"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "open " + dir.File("none.ini") + ": No such file or directory");

  StatusOr<IniFile> directory = IniFile::Load(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.status().message(), "read " + dir.path() + ": Is a directory");
}

TEST(IniReferences, Expansion) {
  const std::vector<ValueCase> cases = {
      {"from DEFAULT", "host=db1\n[server]\nconstr=%(host)s:5432\n", "server", "constr",
       "db1:5432"},
      {"own section first", "host=db1\n[server]\nhost=db2\nconstr=%(host)s\n", "server",
       "constr", "db2"},
      {"other sections never", "[a]\nhost=db1\n[server]\nconstr=%(host)s\n", "server", "constr",
       "%(host)s"},
      {"own name goes to DEFAULT", "k=base\n[s]\nk=%(k)s/x\n", "s", "k", "base/x"},
      {"own name not in DEFAULT stays", "[s]\nk=%(k)s/x\n", "s", "k", "%(k)s/x"},
      {"every occurrence", "[s]\na=x\nk=%(a)s-%(a)s\n", "s", "k", "x-x"},
      {"chained", "[s]\na=%(b)s!\nb=%(c)s?\nc=end\n", "s", "a", "end?!"},
      {"unknown stops at leftmost", "[s]\na=1\nk=%(nope)s %(a)s\n", "s", "k", "%(nope)s %(a)s"},
      {"known before unknown", "[s]\na=1\nk=%(a)s %(nope)s %(a)s\n", "s", "k", "1 %(nope)s 1"},
      {"case-sensitive names", "[s]\nHost=x\nk=%(host)s\n", "s", "k", "%(host)s"},
      {"not references", "[s]\nk=100% %()s %(a) %(a)x\na=1\n", "s", "k",
       "100% %()s %(a) %(a)x"},
      {"name runs to first parenthesis", "[s]\n%(a=X\nk=%(%(a)s\n", "s", "k", "X"},
      {"DEFAULT key reading itself", "a=%(a)s.\n", "DEFAULT", "a",
       "%(a)s" + std::string(IniFile::kMaxReplacements + 1, '.')},
      {"bounded replacements", "a=%(a)sx\n[s]\nk=%(a)s\n", "s", "k",
       "%(a)s" + std::string(IniFile::kMaxReplacements, 'x')},
      {"inserted quoted text", "[s]\nq=`%(a)s;x`\na=1\n", "s", "q", "1;x"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile f = MustParse(c.text);
    EXPECT_EQ(f.GetString(c.section, c.key), c.want);
  }
}

TEST(IniReferences, StoredValueUnchangedAndTypedReadsExpand) {
  IniFile f = MustParse("base=808\non=yes\n[s]\nport=%(base)s0\nflag=%(on)s\n");
  EXPECT_EQ(*f.Raw("s", "port"), "%(base)s0");
  EXPECT_EQ(f.GetInt("s", "port").value(), 8080);
  EXPECT_EQ(*f.Raw("s", "port"), "%(base)s0");
  EXPECT_TRUE(f.GetBool("s", "flag").value());
  EXPECT_EQ(f.Raw("s", "missing"), nullptr);
}

TEST(IniReferences, SelfMultiplyingValueStaysBounded) {
  IniFile f = MustParse("a=%(a)s%(a)s%(a)s\n[s]\nk=<%(a)s>\n");
  std::string v = f.GetString("s", "k");
  EXPECT_LE(v.size(), IniFile::kMaxExpandedBytes);
  EXPECT_TRUE(v.starts_with("<%(a)s")) << v.substr(0, 20);
  EXPECT_TRUE(v.ends_with("%(a)s>"));
}

TEST(IniBool, Spellings) {
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE", "y", "yes", "Yes", "YES", "on",
                        "On", "ON"}) {
    StatusOr<bool> b = ParseIniBool(t);
    ASSERT_TRUE(b.ok()) << t;
    EXPECT_TRUE(b.value()) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "False", "FALSE", "n", "no", "No", "NO", "off",
                        "Off", "OFF"}) {
    StatusOr<bool> b = ParseIniBool(f);
    ASSERT_TRUE(b.ok()) << f;
    EXPECT_FALSE(b.value()) << f;
  }
  for (const char* bad : {"", "Y", "N", "yEs", "tRUE", "oN", "2", "yes please", " yes", "yes ",
                          "\"yes\"", "enabled"}) {
    StatusOr<bool> b = ParseIniBool(bad);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.status().message(), "parsing \"" + std::string(bad) + "\": invalid syntax");
  }
}

TEST(IniBool, MissingKeyIsAnError) {
  IniFile f = MustParse("[s]\nk=\n");
  EXPECT_EQ(f.GetBool("s", "k").status().message(), "parsing \"\": invalid syntax");
  EXPECT_EQ(f.GetBool("s", "none").status().message(), "parsing \"\": invalid syntax");
}

TEST(IniInt, Accepted) {
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"8080", 8080},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"010", 8},
      {"0b101", 5},
      {"0B11", 3},
      {"8_080", 8080},
      {"0x_1F90", 8080},
      {"0x1f_90", 8080},
      {"0_7", 7},
      {"1_000_000", 1000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"0777777777777777777777", INT64_MAX},
  };
  for (const auto& [text, want] : cases) {
    StatusOr<int64_t> n = ParseIniInt(text);
    ASSERT_TRUE(n.ok()) << text << ": " << n.status().message();
    EXPECT_EQ(n.value(), want) << text;
  }
}

TEST(IniInt, RejectedWithReason) {
  const std::vector<std::string> malformed = {
      "",    "08",  "08080", "09",  "0x",  "0b",  "0o",   "0x_", "0b2",  "0o8", "0xg",
      "+",   "-",   "+-1",   "--1", " 1",  "1 ",  "1e3",  "1.0", "ten",  "_1",  "1_",
      "1__0", "0x__1", "8_080_", "99999999999999999999x", "\"8080\"", "８０",
  };
  for (const std::string& text : malformed) {
    StatusOr<int64_t> n = ParseIniInt(text);
    ASSERT_FALSE(n.ok()) << text;
    EXPECT_EQ(n.status().message(), "parsing " + QuoteText(text) + ": invalid syntax");
  }
  const std::vector<std::string> tooBig = {
      "9223372036854775808", "-9223372036854775809", "0x8000000000000000",
      "0xffffffffffffffffffff", "99999999999999999999999999999", "1_000_000_000_000_000_000_000",
  };
  for (const std::string& text : tooBig) {
    StatusOr<int64_t> n = ParseIniInt(text);
    ASSERT_FALSE(n.ok()) << text;
    EXPECT_EQ(n.status().message(), "parsing \"" + text + "\": value out of range");
  }
}

TEST(IniQuote, EscapesWhatWouldNotShow) {
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("\n\r\t\a\b\f\v"), "\"\\n\\r\\t\\a\\b\\f\\v\"");
  EXPECT_EQ(QuoteText(std::string("\x01\x7f\0", 3)), "\"\\x01\\x7f\\x00\"");
  EXPECT_EQ(QuoteText("\xff\xc3"), "\"\\xff\\xc3\"");
  EXPECT_EQ(QuoteText("caf\xC3\xA9 \xE2\x82\xAC"), "\"caf\xC3\xA9 \xE2\x82\xAC\"");
  EXPECT_EQ(QuoteText("\xC2\xA0\xC2\x85"), "\"\\u00a0\\u0085\"");
  EXPECT_EQ(QuoteText("\xED\xA0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate is not UTF-8
}

// A random file built from the dialect's special pieces.
std::string RandomFile(std::mt19937& rng, bool carriageReturns) {
  static const char* const kPieces[] = {
      "[",  "]",  "=",  ":",  "\"", "\"\"\"", "`",     "\\", "#",     ";",    "%(",   ")s",
      "\n", "\n", "\n", "\r\n", " ", "\t",    "\xC2\xA0", "'", "\xEF\xBB\xBF", "\xFF", "\xFE",
      "a",  "k",  "s",  "DEFAULT", "0x", "_", "1", "yes", "%(k)s", "%(a)s", "server",
  };
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 60);
  std::string text;
  for (int n = length(rng); n > 0; --n) {
    std::string_view piece = kPieces[pick(rng)];
    if (!carriageReturns && piece == "\r\n") piece = "\n";
    text += piece;
  }
  return text;
}

// Every random file written without carriage returns reads the same with CR
// LF line ends: the same outcome, the same keys, and the same values but for
// the carriage returns that a quoted value spanning lines keeps.
TEST(IniParse, CrLfReadsLikeLfWhateverTheFile) {
  std::mt19937 rng(20240612);
  for (int i = 0; i < 20000; ++i) {
    std::string lf = RandomFile(rng, false);
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? "\r\n" : std::string(1, c);
    SCOPED_TRACE(QuoteText(lf));
    StatusOr<IniFile> a = IniFile::Parse(lf);
    StatusOr<IniFile> b = IniFile::Parse(crlf);
    ASSERT_EQ(a.ok(), b.ok()) << (a.ok() ? b : a).status().message();
    if (!a.ok()) continue;
    auto sections = b->Sections();
    for (auto& [name, keys] : sections) {
      for (auto& [key, value] : keys) std::erase(value, '\r');
    }
    ASSERT_EQ(sections, a->Sections());
  }
}

// Every random file gives either a file or an error, and the reads of
// whatever was loaded work.
TEST(IniRobustness, RandomInputNeverCrashes) {
  std::mt19937 rng(20240601);
  int loaded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = RandomFile(rng, true);
    StatusOr<IniFile> f = IniFile::Parse(text);
    if (!f.ok()) {
      EXPECT_FALSE(f.status().message().empty());
      continue;
    }
    ++loaded;
    for (const auto& [section, keys] : f->Sections()) {
      for (const auto& [key, value] : keys) {
        std::string s = f->GetString(section, key);
        EXPECT_LE(s.size(), std::max(value.size(), IniFile::kMaxExpandedBytes));
        (void)f->GetBool(section, key);
        (void)f->GetInt(section, key);
      }
    }
    // A byte-order mark in front changes nothing, unless the text already
    // starts with bytes that could be taken for one.
    if (text.empty() || (text[0] != '\xEF' && text[0] != '\xFE' && text[0] != '\xFF')) {
      StatusOr<IniFile> marked = IniFile::Parse("\xEF\xBB\xBF" + text);
      ASSERT_TRUE(marked.ok()) << marked.status().message();
      EXPECT_EQ(marked->Sections(), f->Sections());
    }
  }
  EXPECT_GT(loaded, 100);  // the generator must exercise the success path too
}

}  // namespace
}  // namespace quorvel::config
