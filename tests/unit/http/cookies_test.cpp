// Cookie header parsing.
#include "http/cookies.hpp"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

// Joins the cookies in order into one string, so a single comparison checks their number, order,
// names and values. An empty value shows as "[a=]", and an empty list as "".
std::string Show(const std::vector<Cookie>& cookies) {
  std::string s;
  for (const Cookie& c : cookies) s += "[" + c.name + "=" + c.value + "]";
  return s;
}

TEST(ParseCookieHeader, Table) {
  struct Case {
    const char* header;
    // The expected result in the notation of Show, with surrounding quotes already removed from
    // the values.
    const char* cookies;
  };
  const Case cases[] = {
      {"session_id=abc123", "[session_id=abc123]"},
      {"a=1; b=2;c=3", "[a=1][b=2][c=3]"},
      {"  a=1 ;\tb=2  ", "[a=1][b=2]"},
      {"a=\"quoted\"", "[a=quoted]"},
      {"a=\"\"", "[a=]"},
      {"a=", "[a=]"},
      {"a", "[a=]"},                               // no '=': an empty value
      {"a=x=y", "[a=x=y]"},                        // split at the first '='
      {"a=with space", "[a=with space]"},          // a blank inside is printable ASCII
      {"a=\"half", ""},                            // a lone quote is not allowed
      {"a=x\\y; b=2", "[b=2]"},                    // backslash: skipped, the next one kept
      {"a=caf\xc3\xa9; b=2", "[b=2]"},             // non-ASCII value
      {"a=x\x01; b=2", "[b=2]"},                   // control byte
      {"=v; b=2", "[b=2]"},                        // empty name
      {"bad name=v; b=2", "[b=2]"},                // a name must be a token
      {"a(b)=v; b=2", "[b=2]"},
      {";;; ;", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(ParseCookieHeader(c.header)), c.cookies) << "header " << c.header;
}

// A malformed pair does not end the search. In the row with the lone quote the first header yields
// nothing, and the second one supplies "quoted".
TEST(FindCookie, FirstWellFormedOverAllCookieHeaders) {
  struct Case {
    std::vector<Header> headers;
    // nullopt means no such cookie, which is different from an empty string: "session_id=" is
    // found and has an empty value.
    std::optional<std::string> expected;
  };
  // Header names match in any letter case, but cookie names must match exactly, so "Session_Id" is
  // passed over.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Cookie", "other=1"}}, std::nullopt},
      {{{"Cookie", "session_id=first; session_id=second"}}, "first"},
      {{{"Cookie", "session_id=bad\\one; session_id=good"}}, "good"},
      {{{"Cookie", "session_id=\"bad"}, {"cookie", "session_id=\"quoted\""}}, "quoted"},
      {{{"Cookie", "x=1"}, {"COOKIE", "session_id=from-second-header"}}, "from-second-header"},
      {{{"Cookie", "session_id="}}, ""},
      {{{"Cookie", "Session_Id=wrong-case; session_id=right"}}, "right"},
      {{{"Set-Cookie", "session_id=not-a-request-cookie"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    Request request;
    request.headers = c.headers;
    // Collects the row's headers for the failure message, since the rows carry no name of their
    // own.
    std::string shown;
    for (const Header& h : c.headers) shown += h.name + ": " + h.value + " | ";
    EXPECT_EQ(FindCookie(request, "session_id"), c.expected) << shown;
  }
}

}  // namespace
}  // namespace quorvel::http
