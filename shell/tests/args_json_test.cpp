// Page-call argument texts: the shell's parser accepts and refuses exactly what a strict JSON
// parser does, and gives the same values with the same number kinds.
#include <gtest/gtest.h>

#include <string>

#include "args_json.hpp"

namespace {

using shell::Json;
using shell::detail::parse_args;

// Same value, same kinds: dump() tells 5 from 5.0 and -0 from 0.
void expect_same(const std::string& text) {
  const Json reference = Json::parse(text, nullptr, false);
  const auto parsed = parse_args(text.c_str());
  if (reference.is_discarded()) {
    EXPECT_FALSE(parsed.has_value()) << "accepted: " << text;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << "refused: " << text;
  EXPECT_EQ(parsed->dump(), reference.dump()) << text;
}

TEST(ArgsJson, AgreesWithAStrictParser) {
  const char* cases[] = {
      // values and nesting
      "{}", "[]", "null", "true", "\"x\"", R"({"a":{"b":[1,{"c":[[],{}]}],"d":null}})",
      R"([{"k":1},{"k":2},[3,[4,[5]]]])", " \t\n{ \"a\" : 1 }\r\n",
      // numbers: unsigned, signed, float, limits, precision
      "[0,-0,5,-5,4294967295,4294967296,-2147483648,-2147483649]",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[1.0,1.5,-0.0,1e2,1E-2,0.1,2.2250738585072014e-308,1.7976931348623157e308,0.30000000000000004]",
      "1e400", "-1e400", "[01]", "[1.]", "[.5]", "[+1]", "[1e]", "[NaN]", "[Infinity]",
      // strings: escapes, surrogates, NUL, UTF-8
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u4e2d","\ud83d\ude00","\u0000a\u0000"])",
      "[\"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"]",
      R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83dx"])", R"(["\ud83d\u0041"])", R"(["\x"])", R"(["\u12"])",
      "[\"\xff\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]", "[\"a\tb\"]", "[\"a\nb\"]", "{\"\xff\":1}",
      R"({"\u0000":1})",
      // structure
      R"({"a":1,"a":2})", R"({"a":1,})", "[1,]", "{} {}", "{}x", "", " ", "{", "[", R"({"a"})", R"({1:2})",
      "// c\n{}", "{/*c*/}", "[true,false,nul]", "'x'",
  };
  for (const char* text : cases) expect_same(text);
}

TEST(ArgsJson, DeepNestingAndLargeStrings) {
  // Deep arrays neither overflow the stack nor differ.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  expect_same(deep);
  expect_same(deep.substr(0, deep.size() - 1));
  // A large string keeps every byte, escapes included.
  std::string large = R"({"pad":")" + std::string(3 * 1024 * 1024, 'x') + R"(\n\u00e9","n":1})";
  const auto parsed = parse_args(large.c_str());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["pad"].get<std::string>(), std::string(3 * 1024 * 1024, 'x') + "\n\xc3\xa9");
  EXPECT_EQ((*parsed)["n"], 1);
}

TEST(ArgsJson, RefusesNoText) { EXPECT_FALSE(parse_args(nullptr).has_value()); }

}  // namespace
