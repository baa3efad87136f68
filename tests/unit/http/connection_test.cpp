// The helpers of the HTTP layer's log lines.
#include "http/connection.hpp"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

TEST(QuoteForLog, ClientTextIsShortAndOnOneLine) {
  struct Case {
    std::string text;
    size_t max;
    // Bytes outside printable ASCII, and the backslash itself, come out as \x and two hex digits.
    std::string quoted;
  };
  const Case cases[] = {
      {"POST /a?b=c", 200, "POST /a?b=c"},
      {"a\r\nb\tc\\d", 200, "a\\x0d\\x0ab\\x09c\\x5cd"},
      {"caf\xc3\xa9\x7f", 200, "caf\\xc3\\xa9\\x7f"},
      {std::string(1000, 'n'), 10, "nnnnnnnnnn... (1000 bytes)"},
      {"", 200, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteForLog(c.text, c.max), c.quoted);
  // Each line feed grows to four characters, so 200 of them take 800, and 32 more leave room for
  // the note "... (10485760 bytes)".
  EXPECT_LE(QuoteForLog(std::string(10 << 20, '\n')).size(), 4 * 200 + 32) << "the default cut";
}

TEST(FormatSeconds, WholeAndFractions) {
  using std::chrono::milliseconds;
  // Trailing zeros and a bare point are dropped, while 7 ms keeps its leading zeros as 0.007.
  EXPECT_EQ(FormatSeconds(milliseconds(30000)), "30");
  EXPECT_EQ(FormatSeconds(milliseconds(500)), "0.5");
  EXPECT_EQ(FormatSeconds(milliseconds(1250)), "1.25");
  EXPECT_EQ(FormatSeconds(milliseconds(7)), "0.007");
}

}  // namespace
}  // namespace quorvel::http
