// Canonical header names.
#include "http/header_names.hpp"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"cOnTeNt-tYpE", "Content-Type"},
      {"soapaction", "Soapaction"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x1-2y", "X1-2y"},
      {"user_agent", "User_agent"},
      {"", ""},
      // not a valid header name: left as it is
      {"bad header", "bad header"},
      {"bad:name", "bad:name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << "name " << c.in;
}

TEST(EqualsIgnoreCase, ComparesAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("Basic ", "bASIC "));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("Basic", "Basic "));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // 0x5b and 0x7b differ by the case bit but are no letters
}

}  // namespace
}  // namespace quorvel::http
