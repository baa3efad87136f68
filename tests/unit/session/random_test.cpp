// Drawing random texts: length and alphabet, the rejection of biased draws,
// and a rough check that positions come out evenly.
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "session_fakes.hpp"

namespace quorvel::session {
namespace {

using testing::ScriptedRandom;

TEST(StringWithCharsetTest, GivesTheLengthAskedForFromTheCharsetOnly) {
  const std::string longCharset = std::string(kSessionIdAlphabet) + std::string(kSessionIdAlphabet) +
                                  std::string(kSessionIdAlphabet) + std::string(kSessionIdAlphabet) +
                                  std::string(kSessionIdAlphabet);  // 310 bytes: the 64-bit path
  struct Case {
    size_t length;
    std::string charset;
  } cases[] = {
      {0, std::string(kSessionIdAlphabet)},
      {12, std::string(kSessionIdAlphabet)},
      {1000, "x"},
      {1000, "01"},
      {777, longCharset},
      {300, std::string("\0\xff", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", charset of " +
                 std::to_string(c.charset.size()));
    std::string text = StringWithCharset(c.length, c.charset);
    ASSERT_EQ(text.size(), c.length);
    for (char ch : text) ASSERT_NE(c.charset.find(ch), std::string::npos) << int(ch);
  }
  EXPECT_EQ(StringWithCharset(5, ""), "");
}

TEST(StringWithCharsetTest, DrawsAgainInsteadOfFavouringTheFirstPositions) {
  std::string all256(256, '\0');
  for (int i = 0; i < 256; ++i) all256[static_cast<size_t>(i)] = static_cast<char>(i);
  struct Case {
    const char* name;
    std::string charset;
    size_t length;
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      // 62 letters: 248..255 would favour the first eight.
      {"alphabet", std::string(kSessionIdAlphabet), 3, {255, 248, 247, 61, 62}, "99a"},
      {"alphabet edge", std::string(kSessionIdAlphabet), 2, {249, 0, 186}, "aa"},
      // Three letters: only 255 is thrown away.
      {"three", "abc", 2, {255, 254, 0}, "ca"},
      // One byte per position needs no rejection at all.
      {"one", "z", 2, {255, 0}, "zz"},
      {"all bytes", all256, 2, {255, 0}, std::string("\xff\0", 2)},
      // A repeated byte is its own position.
      {"repeated", "aab", 4, {0, 1, 2, 254}, "aabb"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random;
    random.Push(c.bytes);
    EXPECT_EQ(StringWithCharset(c.length, c.charset, random), c.want);
    EXPECT_EQ(random.Consumed(), c.bytes.size()) << "draws beyond what was needed";
  }
}

TEST(StringWithCharsetTest, LongCharsetsRejectTheTopOfTheirRangeToo) {
  // 2^64 mod 300 == 16: the sixteen largest 64-bit draws are thrown away.
  std::string charset(299, 'a');
  charset += 'b';
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t draws[] = {kMax, kMax - 15, kMax - 16 /* == 299 mod 300 */, 5};
  ScriptedRandom random;
  for (uint64_t draw : draws) {
    std::vector<uint8_t> bytes(sizeof draw);
    std::memcpy(bytes.data(), &draw, sizeof draw);
    random.Push(bytes);
  }
  EXPECT_EQ(StringWithCharset(2, charset, random), "ba");
  EXPECT_EQ(random.Consumed(), sizeof draws);
}

TEST(StringWithCharsetTest, PositionsComeOutRoughlyEvenly) {
  // Generous bounds: a fault (a stuck byte, a position never drawn, a
  // doubled one) lands far outside them; chance never does.
  {
    const size_t perLetter = 10000;
    std::string text = StringWithCharset(perLetter * kSessionIdAlphabet.size(), kSessionIdAlphabet);
    std::map<char, size_t> counts;
    for (char c : text) ++counts[c];
    ASSERT_EQ(counts.size(), kSessionIdAlphabet.size());
    for (auto [letter, count] : counts) {
      EXPECT_GT(count, perLetter * 85 / 100) << letter;
      EXPECT_LT(count, perLetter * 115 / 100) << letter;
    }
  }
  {
    std::string text = StringWithCharset(300000, "aab");
    size_t a = 0, b = 0;
    for (char c : text) (c == 'a' ? a : b)++;
    EXPECT_GT(a, b * 18 / 10);
    EXPECT_LT(a, b * 22 / 10);
  }
}

TEST(SystemRandomTest, FillsDifferentBytesEachTime) {
  // Requests smaller and larger than the internal buffer.
  for (size_t size : {size_t{16}, size_t{1000}}) {
    std::vector<uint8_t> first(size), second(size);
    SystemRandom().Fill(first.data(), size);
    SystemRandom().Fill(second.data(), size);
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<uint8_t>(size, 0));
  }
}

}  // namespace
}  // namespace quorvel::session
