// The one strict JSON reader of both programs, and the terminal record read back as the
// desktop program reads it.
#include <gtest/gtest.h>

#include "protocol.hpp"
#include "strict_json.hpp"

namespace {

TEST(StrictJson, AcceptsOneValueAndRefusesWhatTheUsualReaderLetsBy) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Keys must be unique within one object, at any depth, but sibling objects may repeat them. The
  // NUL cases pass an explicit length: without it "{}\0x" would be cut to "{}", which is valid.
  const Case cases[] = {
      {"object", R"({"a":1,"b":[{"a":2}]})", ""},
      {"white space after", "[1,2] \n\t\r", ""},
      {"scalar", "7", ""},
      {"duplicate key", R"({"a":1,"a":2})", "duplicate field `a`"},
      {"duplicate key nested", R"([{"x":{"k":1,"k":1}}])", "duplicate field `k`"},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark before the JSON value"},
      {"NUL after the value", std::string("{}\0x", 4), "NUL byte in the JSON text"},
      {"NUL alone", std::string("\0", 1), "NUL byte in the JSON text"},
  };
  for (const auto& c : cases) {
    auto value = strict_json::parse(c.text);
    if (c.error.empty())
      EXPECT_TRUE(value) << c.name << ": " << value.error();
    else
      EXPECT_EQ(value ? std::string("accepted") : value.error(), c.error) << c.name;
  }
  // Syntax errors keep the reader's own text.
  for (const char* text : {"", "{} {}", "[1,]", "{\"a\":1", "01"}) {
    auto value = strict_json::parse(text);
    ASSERT_FALSE(value) << text;
    // Only the prefix of the library's message is compared, which leaves its error number and
    // position free.
    EXPECT_TRUE(value.error().starts_with("[json.exception.parse_error.")) << value.error();
  }
}

TEST(StrictJson, NumbersKeepTheirKinds) {
  // The last number is 2^64, one too large for an unsigned 64-bit integer, so it is kept as a
  // float. 1e2 is a float as well, although its value is whole.
  auto value = strict_json::parse("[1,-1,1.0,1e2,18446744073709551616]");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  // is_number_integer() is also true for unsigned values, so the second check is needed to show
  // that -1 is stored as signed.
  EXPECT_TRUE((*value)[1].is_number_integer() && !(*value)[1].is_number_unsigned());
  for (std::size_t i : {2, 3, 4}) EXPECT_TRUE((*value)[i].is_number_float()) << i;
}

TEST(StrictJson, TerminalRecordReadsBackAsWritten) {
  worker::State state;
  state.phase = "stopped";
  state.captured_frames = 96000;
  state.levels = {0.25, 1.0};
  state.quality_warnings = 2;
  state.live_failure = "subscriber_disabled";
  state.gap_count = 3;
  state.longest_fragment_seal_ms = 7;
  state.reason = "requested";
  auto back = worker::decode_terminal(worker::encode_terminal(state));
  ASSERT_TRUE(back);
  // Comparing the encoded texts covers the whole record at once: a value lost in decoding would
  // come back as its default and change the text.
  EXPECT_EQ(worker::encode_terminal(*back), worker::encode_terminal(state));
  EXPECT_FALSE(worker::decode_terminal("\xEF\xBB\xBF" + worker::encode_terminal(state)));
}

}  // namespace
