#include "admin/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::admin {
namespace {

using namespace std::string_view_literals;

// Client-chosen bytes: what must be escaped, what passes, and each kind of
// ill-formed UTF-8, replaced as a strict decoder ("replace" errors) would.
TEST(JsonString, EscapesWhatMustBeAndReplacesIllFormedUtf8) {
  struct Case {
    std::string_view in;
    std::string_view out;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"a\"b\\c/d", "a\\\"b\\\\c/d"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\0\x01\x1f\x7f"sv, "\\u0000\\u0001\\u001f\\u007f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      {"\x80", "\\ufffd"},                           // a continuation byte alone
      {"\xe2\x82", "\\ufffd"},                       // cut at the end: one replacement
      {"\xe2\x82" "A", "\\ufffdA"},                  // cut by an ASCII byte, which stays
      {"\xf0\x9f\x98" "\"", "\\ufffd\\\""},          // cut by a quote, which is escaped
      {"\xc0\xaf", "\\ufffd\\ufffd"},                // overlong two-byte form
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},     // overlong three-byte form
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},     // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"\xf5\xff", "\\ufffd\\ufffd"},                // never lead bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    std::string out = "x";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "x\"" + std::string(c.out) + "\"");
  }
}

}  // namespace
}  // namespace quorvel::admin
