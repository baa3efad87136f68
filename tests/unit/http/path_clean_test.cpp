// Path cleaning and request-target parsing.
#include "http/path_clean.hpp"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // already clean
      {"/", "/"},
      {"/abc", "/abc"},
      {"/a/b/c", "/a/b/c"},
      {"/abc/", "/abc/"},
      {"/a.b/..c/c..", "/a.b/..c/c.."},
      // repeated slashes
      {"//", "/"},
      {"///abc", "/abc"},
      {"/abc//def", "/abc/def"},
      {"/abc//", "/abc/"},
      // "." segments
      {"/.", "/"},
      {"/./", "/"},
      {"/abc/./def", "/abc/def"},
      {"/abc/.", "/abc"},
      {"/abc/./", "/abc/"},
      // ".." segments, never above the root
      {"/..", "/"},
      {"/../", "/"},
      {"/../../abc", "/abc"},
      {"/abc/..", "/"},
      {"/abc/../", "/"},
      {"/abc/def/..", "/abc"},
      {"/abc/def/../", "/abc/"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../ghi/../jkl", "/abc/jkl"},
      {"/abc//./../def", "/def"},
      // escapes are not decoded
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << "path " << c.in;
}

// A redirect's Location is read by browsers, which take a backslash for a
// slash and drop tabs and line breaks: nothing of a hostile path may reach
// it in a form that names another host ("//host", "/\\host"), and what is
// escaped is still the same path to the server.
TEST(RedirectLocation, HostilePathsStayOnThisHost) {
  struct Case {
    const char* target;  // the unclean path of the request
    const char* location;
  };
  const Case cases[] = {
      {"/./\\evil.example/", "/%5Cevil.example/"},
      {"/.//\\evil.example", "/%5Cevil.example"},
      {"/a/../..\\/evil.example", "/..%5C/evil.example"},
      {"//\\evil.example", "/%5Cevil.example"},
      {"//evil.example/", "/evil.example/"},
      {"///evil.example", "/evil.example"},
      {"/./\t/evil.example", "/%09/evil.example"},
      {"/.//\r\n/evil.example", "/%0D%0A/evil.example"},
      {"/./ /evil.example", "/%20/evil.example"},
      {"/./%2F%2Fevil.example", "/%2F%2Fevil.example"},  // escapes stay as they came
      {"/./%zz/\xc3\xa9", "/%25zz/%C3%A9"},
      {"/a/../b?next=//evil.example\\x", "/b?next=//evil.example%5Cx"},
      {"/a/./b?q=1&r=/..", "/a/b?q=1&r=/.."},  // an ordinary redirect is unchanged
  };
  for (const Case& c : cases) {
    Target t = ParseTarget(c.target);
    ASSERT_TRUE(t.ok) << c.target;
    std::string clean = CleanPath(t.path);
    ASSERT_NE(clean, t.path) << c.target << " is clean";
    std::string location = RedirectLocation(clean, t.query, t.hasQuery);
    EXPECT_EQ(location, c.location) << "target " << c.target;
    EXPECT_NE(location.substr(0, 2), "//") << c.target;
    EXPECT_EQ(location.find_first_of("\\\t\r\n "), std::string::npos) << c.target;
  }
}

TEST(ParseTarget, Table) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    bool hasQuery;
    const char* query;
  };
  const Case cases[] = {
      {"/", true, "/", false, ""},
      {"/a/b?x=1&y=2", true, "/a/b", true, "x=1&y=2"},
      {"/a?", true, "/a", true, ""},
      {"/a?b?c", true, "/a", true, "b?c"},
      {"//a?x", true, "//a", true, "x"},
      {"http://example.com/a/b?q", true, "/a/b", true, "q"},
      {"https://example.com:8443//x", true, "//x", false, ""},
      {"http://example.com", true, "/", false, ""},
      {"http://example.com?q=1", true, "/", true, "q=1"},
      {"*", false, "", false, ""},
      {"example.com:443", false, "", false, ""},
      {"", false, "", false, ""},
      {"a/b", false, "", false, ""},
      {"http:///a", false, "", false, ""},
  };
  for (const Case& c : cases) {
    Target t = ParseTarget(c.target);
    EXPECT_EQ(t.ok, c.ok) << "target " << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(t.path, c.path) << "target " << c.target;
    EXPECT_EQ(t.hasQuery, c.hasQuery) << "target " << c.target;
    EXPECT_EQ(t.query, c.query) << "target " << c.target;
  }
}

}  // namespace
}  // namespace quorvel::http
