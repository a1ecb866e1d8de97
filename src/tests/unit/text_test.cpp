// The shared text helpers: ASCII trimming and the UTF-8 reader.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace {

TEST(AsciiTrim, Cases) {
  struct Case {
    std::string_view text, set, start, end, both;
  };
  const Case cases[] = {
      {"", ascii::WHITE_SPACE, "", "", ""},
      {" \t\n\r\f\v", ascii::WHITE_SPACE, "", "", ""},
      {"  a b \n", ascii::WHITE_SPACE, "a b \n", "  a b", "a b"},
      {"\xC2\xA0x\xC2\xA0", ascii::WHITE_SPACE, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0",
       "\xC2\xA0x\xC2\xA0"},
      {" \t7\r\n", ascii::BLANKS, "7\r\n", " \t7\r\n", "7\r\n"},
      {"\r\n", ascii::BLANKS, "\r\n", "\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::trim_start(c.text, c.set), c.start) << c.text;
    EXPECT_EQ(ascii::trim_end(c.text, c.set), c.end) << c.text;
    EXPECT_EQ(ascii::trim(c.text, c.set), c.both) << c.text;
  }
}

TEST(Utf8, SequenceAndInvalidLength) {
  struct Case {
    std::string_view text;
    std::size_t length, invalid;
  };
  const Case cases[] = {
      {"a", 1, 1},
      {"\xC3\xA9", 2, 1},
      {"\xE2\x82\xAC", 3, 1},
      {"\xF0\x9F\x98\x80", 4, 1},
      {"\xC0\xAF", 0, 1},          // overlong lead
      {"\xE0\x80\x80", 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0, 1},  // above U+10FFFF
      {"\xF5\x80", 0, 1},          // no lead byte
      {"\xE2\x82", 0, 2},          // cut short: the two bytes are one subpart
      {"\xF0\x9F\x98x", 0, 3},
      {"\x80", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::sequence_length(c.text, 0), c.length) << testing::PrintToString(std::string(c.text));
    if (c.length == 0) {
      EXPECT_EQ(utf8::invalid_length(c.text, 0), c.invalid) << testing::PrintToString(std::string(c.text));
    }
  }
  EXPECT_TRUE(utf8::is_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf8::is_valid("caf\xC3"));
}

TEST(Utf8, DecodeAndWhiteSpace) {
  const std::string_view text = "a\xC3\xA9\xE2\x80\xAF\xF0\x9F\x98\x80";
  std::size_t at = 0;
  std::u32string decoded;
  while (at < text.size()) {
    const std::size_t len = utf8::lead_length(static_cast<unsigned char>(text[at]));
    decoded.push_back(utf8::decode(text, at, len));
    at += len;
  }
  EXPECT_EQ(decoded, std::u32string(U"a\u00E9\u202F\U0001F600"));
  EXPECT_TRUE(utf8::is_white_space(U'\u202F'));
  EXPECT_TRUE(utf8::is_white_space(U'\u3000'));
  EXPECT_FALSE(utf8::is_white_space(U'\u200B'));  // zero width space is no White_Space
}

TEST(Utf8, ReplaceInvalidBytes) {
  struct Case {
    std::string_view text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF!", "a\xEF\xBF\xBD!"},
      // One U+FFFD per byte, even where the bytes would form one maximal ill-formed subpart.
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8::replace_invalid_bytes(c.text), c.expected) << testing::PrintToString(std::string(c.text));
}

TEST(Utf8, TrimWhiteSpace) {
  struct Case {
    std::string_view text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xE3\x80\x80x y\xC2\xA0\xE2\x80\xAF", "x y"},
      {"\xC2\x85\xC3\xA9\xC2\x85", "\xC3\xA9"},
      // Zero width space is no White_Space and stays.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8::trim_white_space(c.text), c.expected) << testing::PrintToString(std::string(c.text));
}

}  // namespace
