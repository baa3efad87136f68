// Basic credentials, strict base64 and the constant-time comparison.
#include "http/basic_auth.hpp"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

TEST(ParseBasicAuth, Table) {
  struct Case {
    // The rows are NUL-terminated literals, so the loop wraps each one in a string_view to reach
    // the overload that takes one header value. The next test passes a whole Request instead.
    const char* header;
    bool found;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},             // user:pass
      {"basic dXNlcjpwYXNz", true, "user", "pass"},             // scheme letter case ignored
      {"BASIC dXNlcjpwYXNz", true, "user", "pass"},
      {"Basic dXNlcjo=", true, "user", ""},                     // user:
      {"Basic OnB3", true, "", "pw"},                           // :pw
      {"Basic dTpwOnE=", true, "u", "p:q"},                     // u:p:q, split at the first colon
      {"Basic dTrDqQ==", true, "u", "\xc3\xa9"},                // u:é
      {"Basic dXNlcnBhc3M=", false, "", ""},                    // userpass: no colon
      {"Basic ", false, "", ""},                                // empty: no colon
      {"Basic dXNlcjpwYXNz=", false, "", ""},                   // length not a multiple of 4
      {"Basic dXNlcjo", false, "", ""},                         // padding missing
      {"Basic dXNl cjpwYXNz", false, "", ""},                   // blank inside
      {"Basic  dXNlcjpwYXNz", false, "", ""},                   // two blanks after the scheme
      {"Basic dXNlcjpwYXNz\n", false, "", ""},
      {"Basic dXNlcjo*", false, "", ""},                        // outside the alphabet
      {"Basic dXNlcjo-", false, "", ""},                        // URL alphabet is not accepted
      {"Basic dX=lcjpw", false, "", ""},                        // padding in the middle
      {"Basic d===", false, "", ""},                            // three padding characters
      {"Basic dXNlcjpwYXNz====", false, "", ""},
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"BasicdXNlcjpwYXNz", false, "", ""},
      {"Basi", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<BasicCredentials> credentials = ParseBasicAuth(std::string_view(c.header));
    // ASSERT leaves the test at the first mismatch, because the lines below dereference the
    // optional and an empty one must not be read.
    ASSERT_EQ(credentials.has_value(), c.found) << "header \"" << c.header << "\"";
    // The user and password columns of a refused row are only fillers and are not compared.
    if (!c.found) continue;
    EXPECT_EQ(credentials->user, c.user) << c.header;
    EXPECT_EQ(credentials->password, c.password) << c.header;
  }
}

TEST(ParseBasicAuth, UsesTheFirstAuthorizationHeaderOnly) {
  Request request;
  // The Bearer entry comes first and its name matches despite the lower case, so it decides. The
  // well-formed Basic entry after it would give a result if the search went on.
  request.headers = {{"Host", "x"}, {"authorization", "Bearer abc"}, {"Authorization", "Basic dXNlcjpwYXNz"}};
  EXPECT_FALSE(ParseBasicAuth(request).has_value());

  // With the order reversed the Basic header wins, and the Bearer entry behind it does no harm.
  request.headers = {{"AUTHORIZATION", "Basic dXNlcjpwYXNz"}, {"Authorization", "Bearer abc"}};
  ASSERT_TRUE(ParseBasicAuth(request).has_value());
  EXPECT_EQ(ParseBasicAuth(request)->user, "user");

  request.headers = {{"Host", "x"}};
  EXPECT_FALSE(ParseBasicAuth(request).has_value());
}

TEST(DecodeBase64, DecodesEveryByteValue) {
  // All 256 byte values, encoded independently of the decoder under test.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Lengths 0 to 3 give the empty text, two padding characters, one, and none. 256 is 85 groups of
  // three plus one byte, so it brings in every byte value and ends in two padding characters.
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{256}}) {
    std::string in = bytes.substr(0, length);
    std::string encoded;
    for (size_t i = 0; i < in.size(); i += 3) {
      // The cast to uint8_t comes before the shift because char may be signed: a byte from 128 up
      // would otherwise turn negative and set bits outside its own eight. Bytes 0, 1, 2 give n =
      // 0x000102, whose six-bit groups 0, 0, 4, 2 encode as "AAEC".
      uint32_t n = static_cast<uint8_t>(in[i]) << 16;
      if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
      encoded.push_back(kAlphabet[(n >> 18) & 63]);
      encoded.push_back(kAlphabet[(n >> 12) & 63]);
      // A missing second or third byte becomes '=', so the single byte 0 gives "AA==" and the
      // bytes 0, 1 give "AAE=".
      encoded.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
      encoded.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
    }
    std::optional<std::string> decoded = DecodeBase64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, in);
  }
}

TEST(ConstantTimeEquals, Table) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  // The shorter text is a prefix of the longer one here, so a comparison that stopped at the
  // shorter length would wrongly report a match.
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret "));
  EXPECT_FALSE(ConstantTimeEquals("secret", ""));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
  // The explicit length 2 keeps the NUL in the view. Built from the bare literal, the view would
  // end before it and equal "a".
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0", 2), "a"));  // a trailing NUL is a byte too
}

}  // namespace
}  // namespace quorvel::http
