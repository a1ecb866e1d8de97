// Page-call argument texts: the shell's parser accepts and refuses exactly what a strict JSON
// parser does, and gives the same values with the same number kinds.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args_json.hpp"
#include "common/unique_fd.hpp"

namespace {

using shell::Json;
using shell::detail::parse_args;
using shell::detail::refusal_text;

// Same value, same kinds: dump() tells 5 from 5.0 and -0 from 0.
void expect_same(const std::string& text) {
  const Json reference = Json::parse(text, nullptr, false);
  const auto parsed = parse_args(text.c_str(), text.size());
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
      "{}",
      "[]",
      "null",
      "true",
      "\"x\"",
      R"({"a":{"b":[1,{"c":[[],{}]}],"d":null}})",
      R"([{"k":1},{"k":2},[3,[4,[5]]]])",
      " \t\n{ \"a\" : 1 }\r\n",
      // numbers: unsigned, signed, float, limits, precision
      "[0,-0,5,-5,4294967295,4294967296,-2147483648,-2147483649]",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[1.0,1.5,-0.0,1e2,1E-2,0.1,2.2250738585072014e-308,1.7976931348623157e308,0.30000000000000004]",
      "1e400",
      "-1e400",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[1e]",
      "[NaN]",
      "[Infinity]",
      // strings: escapes, surrogate pairs, NUL, UTF-8 (lone surrogates: LoneSurrogates below)
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u4e2d","\ud83d\ude00","\u0000a\u0000"])",
      "[\"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"]",
      R"(["\x"])",
      R"(["\u12"])",
      "[\"\xff\"]",
      "[\"\xc3\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"a\tb\"]",
      "[\"a\nb\"]",
      "{\"\xff\":1}",
      R"({"\u0000":1})",
      // structure
      R"({"a":1,"a":2})",
      R"({"a":1,})",
      "[1,]",
      "{} {}",
      "{}x",
      "",
      " ",
      "{",
      "[",
      R"({"a"})",
      R"({1:2})",
      "// c\n{}",
      "{/*c*/}",
      "[true,false,nul]",
      "'x'",
  };
  for (const char* text : cases) expect_same(text);
}

std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ArgsJson, DeepNestingAndLargeStrings) {
  // Arrays as deep as the limit neither overflow the stack nor differ.
  const std::string deep = nested(shell::detail::MAX_ARGS_DEPTH);
  expect_same(deep);
  EXPECT_FALSE(parse_args(deep.c_str(), deep.size() - 1).has_value());
  // A large string keeps every byte, escapes included.
  std::string large = R"({"pad":")" + std::string(3 * 1024 * 1024, 'x') + R"(\n\u00e9","n":1})";
  const auto parsed = parse_args(large.c_str(), large.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["pad"].get<std::string>(), std::string(3 * 1024 * 1024, 'x') + "\n\xc3\xa9");
  EXPECT_EQ((*parsed)["n"], 1);
}

// Long strings are checked for UTF-8 a block of ASCII or a stretch of other text at a time: a
// bad byte, a character cut short and one that straddles where a block or a stretch ends are
// judged alike wherever they lie, among ASCII or among other characters.
TEST(ArgsJson, LongStringsAreCheckedWhereverTheirBytesLie) {
  // Four characters, then bytes that are not UTF-8 (a lone byte, a character cut short, an
  // overlong form, a surrogate, a code point past U+10FFFF).
  const char* samples[] = {
      "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xff",         "\x80",
      "\xc3",     "\xe4\xb8",     "\xf0\x9f\x98",     "\xc0\xaf",     "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const std::size_t at : {0, 1, 15, 16, 17, 31, 4094, 4095, 4096, 4097, 8191, 20000}) {
    for (const char* sample : samples) {
      std::string among_other;
      while (among_other.size() < at) among_other += "\xe4\xb8\xad";
      expect_same("[\"" + std::string(at, 'x') + sample + std::string(5000, 'y') + "\"]");
      expect_same("[\"" + among_other + sample + among_other + "z\"]");
      expect_same("{\"" + std::string(at, 'k') + sample + "\":1}");
    }
  }
}

// Nesting past the limit is refused where it starts, before anything deeper is built, with
// the top-level key it lies under; a text nested a million deep costs no more than that.
TEST(ArgsJson, RefusesNestingPastTheLimit) {
  using shell::detail::ArgsRefusal;
  using shell::detail::MAX_ARGS_DEPTH;
  struct Case {
    std::string text;
    std::string key;  // of the refusal
  };
  const std::string million(1'000'000, '[');
  const std::vector<Case> cases = {
      {nested(MAX_ARGS_DEPTH + 1), ""},
      {nested(MAX_ARGS_DEPTH + 1, "{\"k\":", "}"), "k"},
      {R"({"event":"x","payload":)" + nested(MAX_ARGS_DEPTH) + "}", "payload"},
      {R"({"a":{"b":)" + nested(MAX_ARGS_DEPTH - 1) + R"(},"c":1})", "a"},
      {R"({"payload":)" + million, "payload"},  // refused before the missing end is reached
      {million + std::string(1'000'000, ']'), ""},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_args(c.text.c_str(), c.text.size());
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 80);
    EXPECT_EQ(parsed.error().kind, ArgsRefusal::Kind::too_deep) << c.text.substr(0, 80);
    EXPECT_EQ(parsed.error().key, c.key) << c.text.substr(0, 80);
  }
  // At the limit, inside an arguments object, it is accepted.
  const std::string at_limit = R"({"payload":)" + nested(MAX_ARGS_DEPTH - 1) + "}";
  EXPECT_TRUE(parse_args(at_limit.c_str(), at_limit.size()).has_value());

  EXPECT_EQ(refusal_text(ArgsRefusal{ArgsRefusal::Kind::too_deep, "payload"}, "event|emit"),
            "invalid args `payload` for command `event|emit`: nested deeper than 512 levels");
  EXPECT_EQ(refusal_text(ArgsRefusal{ArgsRefusal::Kind::too_deep, ""}, "event|emit"),
            "invalid args for command `event|emit`: nested deeper than 512 levels");
  EXPECT_EQ(refusal_text(ArgsRefusal{}, "save_token"), "invalid args for command `save_token`: not JSON");
}

// A memory file from the web process: read only when sealed and holding exactly one
// NUL-terminated text.
int memory_file(const std::string& bytes, unsigned seals) {
  const int fd = memfd_create("args-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seals != 0) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(ArgsJson, ReadsOnlySealedMemoryFiles) {
  using std::string_literals::operator""s;
  constexpr unsigned ALL_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  struct Case {
    std::string bytes;
    unsigned seals;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"pad":"xyz","n":[1,2]})"s + '\0', ALL_SEALS, true},
      {R"({"pad":"xyz"})"s + '\0', F_SEAL_SHRINK | F_SEAL_WRITE, true},
      {R"({"pad":"xyz"})"s + '\0', 0, false},                       // could change while read
      {R"({"pad":"xyz"})"s + '\0', F_SEAL_WRITE, false},            // could shrink under the reader
      {R"({"pad":"xyz"})"s, ALL_SEALS, false},                      // no terminating NUL
      {"{}"s + '\0' + R"({"hidden":1})" + '\0', ALL_SEALS, false},  // a second text after a NUL
      {"{"s + '\0', ALL_SEALS, false},                              // not JSON
      {""s, ALL_SEALS, false},                                      // empty
  };
  for (const Case& c : cases) {
    const sys::UniqueFd fd(memory_file(c.bytes, c.seals));
    const auto parsed = shell::detail::parse_args_file(fd.get());
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.bytes;
    if (parsed && c.accepted) {
      EXPECT_EQ((*parsed)["pad"], "xyz");
    }
  }
}

// A memory file's text is parsed where it lies (in a private copy-on-write mapping): the same
// value as the text itself gives, escapes and lone surrogates included, and the file unchanged.
TEST(ArgsJson, ParsesAMemoryFileInPlaceAndLeavesItAsItWas) {
  using std::string_literals::operator""s;
  constexpr unsigned ALL_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  const std::string pad(256 * 1024, 'x');
  const std::string texts[] = {
      R"({"pad":")" + pad + R"(","n":[1,2.5,-3],"o":{"k":null}})",
      R"({"esc":"a\nb\u00e9\ud83d\ude00\"q\"","k\u0000":"\u0000"})",
      R"({"pad":")" + pad + R"(\u0041\n"})",
      R"({"lone":"\ud800x","pad":")" + pad + R"("})",  // read again after the attempt in place
      R"({"bad":"\ud800)",
  };
  for (const auto& text : texts) {
    const std::string bytes = text + '\0';
    const sys::UniqueFd fd(memory_file(bytes, ALL_SEALS));
    const auto from_file = shell::detail::parse_args_file(fd.get());
    const auto from_text = parse_args(text.c_str(), text.size());
    ASSERT_EQ(from_file.has_value(), from_text.has_value()) << text.substr(0, 80);
    if (from_file) {
      EXPECT_TRUE(*from_file == *from_text) << text.substr(0, 80);
    }
    std::string after(bytes.size(), '\0');
    ASSERT_EQ(pread(fd.get(), after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
    EXPECT_EQ(after, bytes) << text.substr(0, 80);
  }
}

// An operation's bytes argument is read as bytes, one each, not a value per number; and one that
// holds more than it may, or anything but numbers 0..255, is refused while it is read (from a
// text or a memory file alike), before the rest is built. Other keys, and the same key deeper
// down, stay as they are.
TEST(ArgsJson, KeepsABytesArgumentAsBytesAndRefusesItWhileReading) {
  using shell::detail::ArgsRefusal;
  using shell::detail::ByteArgument;
  constexpr ByteArgument BYTES{"bytes", 4};
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: refused
    ArgsRefusal::Kind refusal = ArgsRefusal::Kind::not_json;
  };
  const Case cases[] = {
      {R"({"bytes":[0,1,255,7]})", std::vector<std::uint8_t>{0, 1, 255, 7}},
      {R"({"bytes":[]})", std::vector<std::uint8_t>{}},
      {R"({"n":[1,2,3,4,5,6],"bytes":[9],"o":{"bytes":[1,2,3,4,5,6]}})", std::vector<std::uint8_t>{9}},
      {R"({"bytes":[1,2,3,4,5]})", std::nullopt, ArgsRefusal::Kind::too_many_bytes},
      {R"({"bytes":[1,2,3,4,5,"not JSON)", std::nullopt, ArgsRefusal::Kind::too_many_bytes},
      {R"({"bytes":[1,256]})", std::nullopt, ArgsRefusal::Kind::not_bytes},
      {R"({"bytes":[1,-1]})", std::nullopt, ArgsRefusal::Kind::not_bytes},
      {R"({"bytes":[1,2.5]})", std::nullopt, ArgsRefusal::Kind::not_bytes},
      {R"({"bytes":[1,"2"]})", std::nullopt, ArgsRefusal::Kind::not_bytes},
      {R"({"bytes":[[1]]})", std::nullopt, ArgsRefusal::Kind::not_bytes},
      {R"({"bytes":[1,2)", std::nullopt, ArgsRefusal::Kind::not_json},
  };
  constexpr unsigned ALL_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  for (const Case& c : cases) {
    const sys::UniqueFd fd(memory_file(c.text + '\0', ALL_SEALS));
    for (const auto& parsed : {parse_args(c.text.c_str(), c.text.size(), BYTES),
                               shell::detail::parse_args_file(fd.get(), BYTES)}) {
      ASSERT_EQ(parsed.has_value(), c.bytes.has_value()) << c.text;
      if (!parsed) {
        EXPECT_EQ(parsed.error().kind, c.refusal) << c.text;
        continue;
      }
      ASSERT_TRUE((*parsed)["bytes"].is_binary()) << c.text;
      EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>((*parsed)["bytes"].get_binary()), *c.bytes);
      if (parsed->contains("o")) {
        EXPECT_TRUE((*parsed)["o"]["bytes"].is_array());
        EXPECT_EQ((*parsed)["n"].size(), 6u);
      }
    }
  }
  EXPECT_EQ(
      refusal_text(ArgsRefusal{ArgsRefusal::Kind::too_many_bytes, "bytes", 16777216}, "image|from_bytes"),
      "invalid args: `bytes` holds more than 16777216 bytes");
  EXPECT_EQ(refusal_text(ArgsRefusal{ArgsRefusal::Kind::not_bytes, "data", 4}, "fs|write"),
            "invalid args: `data` must be an array of bytes");
  // Without a bytes argument, the same key is an array like any other.
  const std::string text = R"({"bytes":[1,2,3,4,5]})";
  EXPECT_TRUE(parse_args(text.c_str(), text.size())->at("bytes").is_array());
}

// Long strings sent beside the argument text go where the text holds null under their key, with
// every byte; anything else the web process could send refuses the whole arguments.
TEST(ArgsJson, AttachesStringsSentBesideTheText) {
  using std::string_literals::operator""s;
  using shell::detail::StringAside;
  constexpr unsigned ALL_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  const std::string long_text = std::string(70000, 'x') + "a\0b h\xc3\xa9 \xf0\x9f\x98\x80"s;
  struct Case {
    const char* what;
    std::string text;                                       // the arguments' JSON text
    std::vector<std::pair<std::string, std::string>> sent;  // key, bytes of the file (NUL included)
    unsigned seals = ALL_SEALS;
    std::optional<Json> expected;  // none: refused as not JSON
  };
  const Case cases[] = {
      {"two strings beside other values",
       R"({"n":1,"text":null,"k\u0000":null,"o":{"text":"short"}})",
       {{"text", long_text + '\0'}, {"k\0"s, "\0"s}},
       ALL_SEALS,
       Json{{"n", 1}, {"text", long_text}, {"k\0"s, ""}, {"o", {{"text", "short"}}}}},
      {"a key the text lacks", R"({"n":1})", {{"text", "x\0"s}}, ALL_SEALS, std::nullopt},
      {"a key whose place is not null", R"({"text":"y"})", {{"text", "x\0"s}}, ALL_SEALS, std::nullopt},
      {"a key named twice",
       R"({"text":null})",
       {{"text", "x\0"s}, {"text", "z\0"s}},
       ALL_SEALS,
       std::nullopt},
      {"arguments that are no object", "[null]", {{"0", "x\0"s}}, ALL_SEALS, std::nullopt},
      {"a lone surrogate", R"({"text":null})", {{"text", "\xed\xa0\x80\0"s}}, ALL_SEALS, std::nullopt},
      {"bytes that are not UTF-8", R"({"text":null})", {{"text", "\xff\0"s}}, ALL_SEALS, std::nullopt},
      {"no terminating NUL", R"({"text":null})", {{"text", "x"}}, ALL_SEALS, std::nullopt},
      {"a file not sealed", R"({"text":null})", {{"text", "x\0"s}}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<StringAside> strings;
    for (const auto& [key, bytes] : c.sent)
      strings.push_back({key, sys::UniqueFd(memory_file(bytes, c.seals))});
    auto args = parse_args(c.text.c_str(), c.text.size());
    ASSERT_TRUE(args.has_value()) << c.what;
    const auto attached = shell::detail::attach_strings(*args, strings);
    EXPECT_EQ(attached.has_value(), c.expected.has_value()) << c.what;
    if (attached && c.expected) {
      EXPECT_TRUE(*args == *c.expected) << c.what;
    }
  }
}

TEST(ArgsJson, TakesTheWholeTextAndNothingElse) {
  using std::string_literals::operator""s;
  EXPECT_FALSE(parse_args(nullptr, 0).has_value());
  const std::string texts[] = {"{}\0{\"a\":1}"s, "{}\0"s, "[1,\0 2]"s, "\0"s};
  for (const auto& text : texts) EXPECT_FALSE(parse_args(text.c_str(), text.size()).has_value()) << text;
  // The text must be followed by its NUL: the parser reads up to there.
  const char unterminated[] = {'{', '}', 'x'};
  EXPECT_FALSE(parse_args(unterminated, 2).has_value());
  EXPECT_TRUE(parse_args("{} ", 3).has_value());
}

// A value with the bytes of its strings shown as hex (they need not be UTF-8).
std::string shown(const Json& value) {
  if (value.is_string()) {
    std::string out = "\"";
    for (unsigned char c : value.get_ref<const std::string&>()) {
      out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
    }
    return out + "\"";
  }
  std::string out = value.is_object() ? "{" : "[";
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) out += shown(Json(key)) + ":" + shown(item) + ",";
  } else if (value.is_array()) {
    for (const auto& item : value) out += shown(item) + ",";
  } else {
    return value.dump();
  }
  return out + (value.is_object() ? "}" : "]");
}

// JSON.stringify writes a lone surrogate of a page's string as an escape. The string keeps it
// in its three-byte form, which find_lone_surrogate finds; raw bytes that are not UTF-8 stay
// refused.
TEST(ArgsJson, LoneSurrogates) {
  using std::string_literals::operator""s;
  struct Case {
    std::string text;
    std::optional<Json> value;  // nullopt: refused
  };
  const std::string lead = "\xed\xa0\xbd";   // U+D83D
  const std::string trail = "\xed\xb0\x80";  // U+DC00
  const Case cases[] = {
      {R"(["\udc00"])", Json::array({trail})},
      {R"(["\ud83d"])", Json::array({lead})},
      {R"(["\ud83dx"])", Json::array({lead + "x"})},
      {R"(["\ud83d\u0041"])", Json::array({lead + "A"})},
      {R"(["\ud83d\ud83d\ude00", "\ude00\ud83d"])",
       Json::array({lead + "\xf0\x9f\x98\x80", "\xed\xb8\x80" + lead})},
      {R"(["\\ud83d", "\"\ud800", "\\\ud800"])",
       Json::array({"\\ud83d", "\"\xed\xa0\x80", "\\\xed\xa0\x80"})},
      {R"({"\udfff": "\ud800", "k": "\u00e9\u0000"})",
       Json::object({{"\xed\xbf\xbf", "\xed\xa0\x80"}, {"k", "\xc3\xa9\0"s}})},
      {"[\"\xc3\xa9\\ud800 \xf0\x9f\x98\x80\"]", Json::array({"\xc3\xa9\xed\xa0\x80 \xf0\x9f\x98\x80"})},
      // Still refused: raw bytes that are not UTF-8, broken escapes, broken JSON.
      {"[\"\xed\xa0\x80\", \"\\ud800\"]", std::nullopt},
      {"[\"\xff\", \"\\ud800\"]", std::nullopt},
      {R"(["\ud800",])", std::nullopt},
      {R"(["\ud800)", std::nullopt},
      {R"(["\ud8"])", std::nullopt},
      {R"(["\ud800\u"])", std::nullopt},
      {R"(["\ud800\udc0"])", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_args(c.text.c_str(), c.text.size());
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
    if (parsed) {
      EXPECT_TRUE(*parsed == *c.value) << c.text << " gave " << shown(*parsed);
    }
  }
  // A large text keeps every byte around the surrogate.
  const std::string pad(3 * 1024 * 1024, 'x');
  const std::string large = R"({"pad":")" + pad + R"(\ud800"})";
  const auto parsed = parse_args(large.c_str(), large.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["pad"].get<std::string>(), pad + "\xed\xa0\x80");
}

TEST(ArgsJson, FindsLoneSurrogatesInTheirThreeByteForm) {
  using Lone = shell::LoneSurrogate;
  const std::pair<std::string, std::optional<Lone>> cases[] = {
      {"", std::nullopt},
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
      {"\xed\x9f\xbf", std::nullopt},  // U+D7FF, the last code point before the surrogates
      {"\xed", std::nullopt},
      {"\xed\xa0", std::nullopt},
      {"a\xed\xa0\x80", Lone{1, u'\xd800'}},
      {"\xed\x9f\xbf\xed\xb0\x80\xed\xa0\x80", Lone{3, u'\xdc00'}},
      {"\xed\xbf\xbf", Lone{0, u'\xdfff'}},
  };
  for (const auto& [text, lone] : cases) {
    const auto found = shell::find_lone_surrogate(text);
    ASSERT_EQ(found.has_value(), lone.has_value()) << text;
    if (found) {
      EXPECT_EQ(found->offset, lone->offset) << text;
      EXPECT_EQ(found->unit, lone->unit) << text;
    }
  }
}

}  // namespace
