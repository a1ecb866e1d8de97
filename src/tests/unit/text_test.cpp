// The shared text helpers: ASCII trimming, the UTF-8 reader, and the one rule by which the program
// and the meeting helper's supervisor decode and trim text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "common/utf8.hpp"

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

TEST(Utf8, SequenceLength) {
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC0\xAF", 0},          // overlong lead
      {"\xE0\x80\x80", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80", 0},          // no lead byte
      {"\xE2\x82", 0},          // cut short
      {"\xF0\x9F\x98x", 0},
      {"\x80", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8::sequence_length(c.text, 0), c.length) << testing::PrintToString(std::string(c.text));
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

// The one rule: each byte that starts no well-formed sequence is one U+FFFD (as GLib's
// g_utf8_make_valid has it), and trimming takes Unicode White_Space off valid text only.
TEST(Text, OneRuleForLossyDecodingAndTrimming) {
  const std::string_view FFFD = "\xEF\xBF\xBD";
  auto marks = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += FFFD;
    return out;
  };
  struct Case {
    std::string_view bytes;
    std::string lossy;
    std::string_view trimmed, trimmed_end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t caf\xC3\xA9 \n", " \t caf\xC3\xA9 \n", "caf\xC3\xA9", " \t caf\xC3\xA9"},
      // U+3000 and U+00A0 are White_Space; U+200B is not.
      {"\xE3\x80\x80x\xC2\xA0", "\xE3\x80\x80x\xC2\xA0", "x", "\xE3\x80\x80x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      // A sequence cut short: one mark per byte, not one for the whole subpart.
      {"a\xE2\x82", "a" + marks(2), "a\xE2\x82", "a\xE2\x82"},
      {"\xF0\x9F\x98x ", marks(3) + "x ", "\xF0\x9F\x98x ", "\xF0\x9F\x98x "},
      {"\xFF", marks(1), "\xFF", "\xFF"},
      // Overlong forms and surrogates.
      {"\xC0\xAF", marks(2), "\xC0\xAF", "\xC0\xAF"},
      {" \xED\xA0\x80 ", " " + marks(3) + " ", " \xED\xA0\x80 ", " \xED\xA0\x80 "},
  };
  for (const auto& c : cases) {
    const auto shown = testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(text::lossy_utf8(c.bytes), c.lossy) << shown;
    EXPECT_EQ(text::trim(c.bytes), c.trimmed) << shown;
    EXPECT_EQ(text::trim_end(c.bytes), c.trimmed_end) << shown;
    // Decoded text is valid, so it always trims.
    EXPECT_EQ(text::trim(c.lossy), utf8::trim_white_space(c.lossy)) << shown;
  }
}

}  // namespace
