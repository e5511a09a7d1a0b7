#include "base/text/utf8.hpp"

#include <random>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace {

using namespace base::text;

const std::string kFffd = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // The example of the Unicode standard: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + rep(3) + "b" + kFffd + "c" + rep(2) + "d"},
      {"\xC0\xAF", rep(2)},                // overlong lead bytes are never valid
      {"\xE0\x80\xAF", rep(3)},            // overlong three-byte form
      {"\xED\xA0\x80", rep(3)},            // surrogate
      {"\xF4\x90\x80\x80", rep(4)},        // above U+10FFFF
      {"\xF5\x80", rep(2)},
      {"\xFF", rep(1)},
      {"x\xE2\x82", "x" + rep(1)},          // truncated at the end
      {"\xF0\x9F\x98" "A", rep(1) + "A"},   // truncated before another character
      {"\xE2\x28\xA1", kFffd + "(" + kFffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // ASCII runs are taken eight bytes at a time: faults just past and across those steps.
      {"0123456789abcdefg\x80" "0123456789abcdefgh", "0123456789abcdefg" + kFffd + "0123456789abcdefgh"},
      {"abcdefg\xC3\xA9" "hijklmnop", "abcdefg\xC3\xA9" "hijklmnop"},
      {"abcdefgh\xE2\x82" "abcdefgh", "abcdefgh" + kFffd + "abcdefgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Utf8Lossy, AgreesWithIcuOnRandomBytes) {
  // Bytes drawn mostly from the interesting ranges, so many sequences are near-valid.
  const unsigned char pool[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4,
                                0xF5, 0xFF};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    for (int i = length(rng); i > 0; --i) input.push_back(static_cast<char>(pool[pick(rng)]));
    std::string expected;
    icu::UnicodeString::fromUTF8(input).toUTF8String(expected);
    ASSERT_EQ(decode_utf8_lossy(input), expected) << testing::PrintToString(input);
  }
}

TEST(Utf8WhiteSpace, MatchesTheUnicodeProperty) {
  int count = 0;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_white_space(static_cast<char32_t>(cp)), static_cast<bool>(u_isUWhiteSpace(cp)))
        << std::hex << cp;
    count += is_white_space(static_cast<char32_t>(cp)) ? 1 : 0;
  }
  EXPECT_EQ(count, 25);
}

TEST(Utf8WhiteSpace, TrimsBothEnds) {
  struct Case {
    std::string input;
    std::string both;
    std::string start;
    std::string end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      // U+3000, U+00A0, U+0085, U+2028 and U+205F are white space.
      {"\xE3\x80\x80\xC2\xA0x\xC2\x85\xE2\x80\xA8\xE2\x81\x9F", "x", "x\xC2\x85\xE2\x80\xA8\xE2\x81\x9F",
       "\xE3\x80\x80\xC2\xA0x"},
      // U+200B and U+FEFF are not.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.both) << testing::PrintToString(c.input);
    EXPECT_EQ(trim_white_space_start(c.input), c.start) << testing::PrintToString(c.input);
    EXPECT_EQ(trim_white_space_end(c.input), c.end) << testing::PrintToString(c.input);
  }
}

TEST(Utf8Boundaries, TruncatesOnACharacterBoundary) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z: 1 + 2 + 4 + 1 bytes
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {6, "a\xC3\xA9"},
      {7, "a\xC3\xA9\xF0\x9F\x98\x80"}, {8, text}, {100, text},
  };
  for (const auto& [max, expected] : cases) EXPECT_EQ(truncate_utf8(text, max), expected) << max;
  EXPECT_TRUE(is_char_boundary(text, 0));
  EXPECT_FALSE(is_char_boundary(text, 2));
  EXPECT_TRUE(is_char_boundary(text, 8));
  EXPECT_FALSE(is_char_boundary(text, 9));
}

TEST(Utf8Utf16, ConvertsBothWays) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  const std::u16string units = u"a\u00E9\U0001F600";
  EXPECT_EQ(utf8_to_utf16(text), units);
  EXPECT_EQ(utf16_to_utf8(units), text);
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD83D))), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDE00), u'a'}), std::nullopt);
  EXPECT_EQ(utf8_to_utf16("\xFF"), u"\uFFFD");
  std::string appended;
  append_utf8(appended, 0xD800);
  EXPECT_EQ(appended, kFffd);
}

}  // namespace
