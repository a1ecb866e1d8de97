// The command table and argument decoding, without a window shell.

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "commands/table.hpp"
#include "app/token.hpp"
#include "shell/page_limits.hpp"

namespace {

using commands::ArgType;
using commands::Mode;
using json = nlohmann::json;

// One pass over the table checks each row and counts the sync ones. The totals after the loop are
// exact, so adding, removing or moving a command to another mode means updating them here as well.
TEST(CommandTable, HoldsSeventyTwoDistinctNamesWithTheSpecifiedModes) {
  const auto& table = commands::table();
  // The set holds views of the rows' names, not copies, which works because the table is held by
  // reference and stays alive for the whole test. A duplicate makes the insert report false, so
  // the failing name is printed at once.
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& row : table) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_GE(row.name.size(), 10u) << row.name;
    EXPECT_LE(row.name.size(), 36u) << row.name;
    if (row.mode == Mode::sync) ++sync;
    // Comparing addresses proves that the lookup returns the row inside the table itself and not
    // an equal copy.
    EXPECT_EQ(commands::find(row.name), &row);
  }
  EXPECT_EQ(names.size(), 72u);
  // 44 as specified, less the two whose bodies wait on a desktop service (the notification
  // server, logind), which run on the blocking pool so the main thread never waits on them,
  // and the six whose time grows with a file or a page's text, which run off the main thread
  // in call order.
  EXPECT_EQ(sync, 36u);
  for (const char* name : {"send_notification", "set_prevent_sleep"})
    EXPECT_EQ(commands::find(name)->mode, Mode::async);
  for (const char* name : {"read_pending_usage", "save_pending_usage", "confirm_usage_flush",
                           "read_file_custom", "read_text_file_custom", "write_text_file_custom"})
    EXPECT_EQ(commands::find(name)->mode, Mode::serial) << name;
}

// A miss is a null pointer. The lookup folds no case and trims no space, so a name that differs
// from a row's by one character is an unknown command.
TEST(CommandTable, MatchesNamesExactly) {
  EXPECT_NE(commands::find("get_host_os"), nullptr);
  EXPECT_EQ(commands::find("Get_Host_Os"), nullptr);
  EXPECT_EQ(commands::find("get_host_os "), nullptr);
  EXPECT_EQ(commands::find("get_system_locale"), nullptr);
  EXPECT_EQ(commands::find(""), nullptr);
}

struct DecodeCase {
  const char* command;
  // JSON source text, parsed anew for each case. The spelling of a number therefore decides its
  // type: 1e3 is parsed as floating point and reported as `1000.0`, while 18446744073709551615,
  // the largest 64-bit unsigned value, stays an integer.
  const char* args;
  const char* error;  // nullptr: decodes
};

// The fixture carries no state. Each DecodeCase becomes a test of its own, so a fatal check ends
// that case alone.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheExactRejectionOrDecodes) {
  const DecodeCase& c = GetParam();
  const commands::Row* row = commands::find(c.command);
  ASSERT_NE(row, nullptr);
  const json args = json::parse(c.args);
  // The caller owns the room for the argument pointers, and MAX_ARGS makes it large enough to pass
  // for whichever row is decoded. The braces start every slot as null.
  std::array<const json*, commands::MAX_ARGS> slots{};
  auto decoded = commands::decode_args(*row, args, slots);
  if (c.error == nullptr) {
    // The streamed message is evaluated only when the check fails, so error() is not read from a
    // result that holds a value.
    EXPECT_TRUE(decoded.has_value()) << decoded.error();
  } else {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// The cases separate absence from null. An optional argument such as `statusLabel` may be missing
// or null; a required text has one wording for a missing key and another for null; `recovery`
// takes null as a value but must be present; `get_host_os` decodes even when null stands in place
// of the argument object. For a u64, -1 is an integer out of range and so an invalid value, while
// 1.5 and 1e3 are of the wrong type, whole or not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        DecodeCase{
            "mkdir_custom", "{}",
            "invalid args `dirPath` for command `mkdir_custom`: command mkdir_custom missing required key dirPath"},
        DecodeCase{
            "mkdir_custom", R"({"dirPath":null})",
            "invalid args `dirPath` for command `mkdir_custom`: invalid type: null, expected a string"},
        DecodeCase{
            "mkdir_custom", R"({"dirPath":7})",
            "invalid args `dirPath` for command `mkdir_custom`: invalid type: integer `7`, expected a string"},
        DecodeCase{"file_exists_custom", R"({"path":"/tmp","other":1})", nullptr},
        DecodeCase{
            "start_update_download", R"({"downloadUrl":"http://x","fileSize":-1})",
            "invalid args `fileSize` for command `start_update_download`: invalid value: integer `-1`, expected u64"},
        DecodeCase{
            "start_update_download", R"({"downloadUrl":"http://x","fileSize":1.5})",
            "invalid args `fileSize` for command `start_update_download`: invalid type: floating point `1.5`, expected u64"},
        DecodeCase{
            "start_update_download", R"({"downloadUrl":"http://x","fileSize":1e3})",
            "invalid args `fileSize` for command `start_update_download`: invalid type: floating point `1000.0`, expected u64"},
        DecodeCase{"start_update_download", R"({"downloadUrl":"http://x","fileSize":0})", nullptr},
        DecodeCase{"start_update_download", R"({"downloadUrl":"http://x","fileSize":18446744073709551615})",
                   nullptr},
        // The first failing argument in table order is the one reported.
        DecodeCase{
            "start_update_download", R"({"fileSize":-1})",
            "invalid args `downloadUrl` for command `start_update_download`: command start_update_download missing required key downloadUrl"},
        DecodeCase{"set_prevent_sleep", R"({"enabled":true})", nullptr},
        DecodeCase{"set_prevent_sleep", R"({"enabled":true,"statusLabel":null})", nullptr},
        DecodeCase{
            "set_prevent_sleep", R"({"enabled":"yes"})",
            "invalid args `enabled` for command `set_prevent_sleep`: invalid type: string \"yes\", expected a boolean"},
        DecodeCase{
            "send_notification",
            R"({"title":"t","body":"b","requestPermission":false,"data":{"a":"1","b":2}})",
            "invalid args `data` for command `send_notification`: invalid type: integer `2`, expected a string"},
        DecodeCase{"send_notification",
                   R"({"title":"t","body":"b","requestPermission":false,"data":{"a":"1"}})", nullptr},
        DecodeCase{
            "check_system_permissions", R"({"skip":["a",3]})",
            "invalid args `skip` for command `check_system_permissions`: invalid type: integer `3`, expected a string"},
        DecodeCase{
            "check_system_permissions", R"({"skip":"a"})",
            "invalid args `skip` for command `check_system_permissions`: invalid type: string \"a\", expected a sequence"},
        DecodeCase{"check_system_permissions", "{}", nullptr},
        DecodeCase{"start_native_meeting_recording",
                   R"({"chatId":"c","recordingId":"r","system":false,"recovery":null})", nullptr},
        DecodeCase{
            "start_native_meeting_recording", R"({"chatId":"c","recordingId":"r","system":false})",
            "invalid args `recovery` for command `start_native_meeting_recording`: command start_native_meeting_recording missing required key recovery"},
        DecodeCase{"get_host_os", "null", nullptr}));

// Every argument that holds text, of every command, refuses a text one byte over its bound by
// its length alone (naming neither the text nor more of it than a refusal may show), and takes
// one at its bound.
TEST(Decode, BoundsEveryTextOfEveryCommand) {
  // Counts the arguments really tested. The exact total at the end keeps the test from passing
  // because the filter skipped something, and it has to change when a command gains or loses a
  // text argument.
  std::size_t bounded = 0;
  for (const commands::Row& row : commands::table()) {
    const auto specs = row.args();
    for (std::size_t tested = 0; tested < specs.size(); ++tested) {
      const commands::ArgSpec& spec = specs[tested];
      // Arguments that hold no text have no byte length to test, so they are neither tried nor
      // counted.
      if (!commands::holds_text(spec.type)) continue;
      SCOPED_TRACE(std::string(row.name) + " " + std::string(spec.key));
      // This check must be fatal and come first: with a bound of 0, the `any` case below would
      // compute 0 - 1 on an unsigned size and ask for an enormous string.
      ASSERT_GT(spec.max, 0u);
      // The other arguments as small valid values; the tested one `bytes` long.
      const auto args_with = [&](std::size_t bytes) {
        json args = json::object();
        // Types not listed here are left out of the object, so the accepting half of the test also
        // relies on their being optional. The tested argument may get a small value in this loop
        // too; the switch then overwrites it.
        for (const commands::ArgSpec& other : specs) {
          if (other.type == ArgType::text) args[other.key] = "a";
          if (other.type == ArgType::boolean) args[other.key] = false;
          if (other.type == ArgType::u64) args[other.key] = 0;
          // The key is set to null instead of being left out, because an argument of this type has
          // to be present.
          if (other.type == ArgType::any) args[other.key] = nullptr;
        }
        const std::string text(bytes, 'q');
        switch (spec.type) {
          case ArgType::opt_text_list:
            args[spec.key] = json::array({text});
            break;
          // The key's one byte is not charged to the bound: a value of exactly spec.max bytes is
          // still accepted beside it.
          case ArgType::opt_text_map:
            args[spec.key] = json::object({{"k", text}});
            break;
          // With a bound of 10, the refused value is a string of 10 letters and the accepted one a
          // string of 9.
          case ArgType::any:
            // The value's own byte is counted with its text.
            args[spec.key] = std::string(bytes - 1, 'q');
            break;
          default:
            args[spec.key] = text;
        }
        return args;
      };
      std::array<const json*, commands::MAX_ARGS> slots{};
      // The JSON is kept in a named variable because decoded arguments point into it; a temporary
      // would be gone before the result is examined.
      const json over = args_with(spec.max + 1);
      const auto refused = commands::decode_args(row, over, slots);
      ASSERT_FALSE(refused.has_value());
      // Only the start is compared, since the length and the expectation that follow it differ
      // with the argument's bound and type.
      EXPECT_TRUE(refused.error().starts_with(
          fmt::format("invalid args `{}` for command `{}`: invalid length", spec.key, row.name)))
          << refused.error();
      // A run of 65 letters is the shortest that fails here, so an error may quote at most 64
      // letters of the text in a row.
      EXPECT_EQ(refused.error().find(std::string(65, 'q')), std::string::npos);
      const json at = args_with(spec.max);
      const auto taken = commands::decode_args(row, at, slots);
      EXPECT_TRUE(taken.has_value()) << taken.error();
      ++bounded;
    }
  }
  EXPECT_EQ(bounded, 45u);
}

TEST(Decode, BoundsListsAndMapsByTheirEntriesToo) {
  // The parentheses choose the vector constructor that takes a count and a value, giving 1025
  // entries of "e". Braces would build an array of just two elements, the number and the letter.
  const json ids(json::array_t(shell::MAX_LIST_ITEMS + 1, "e"));
  std::array<const json*, commands::MAX_ARGS> slots{};
  const json listed{{"chatId", "c"}, {"executionIds", ids}};
  auto decoded = commands::decode_args(*commands::find("list_workspace_artifacts"), listed, slots);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(
      decoded.error(),
      "invalid args `executionIds` for command `list_workspace_artifacts`: invalid length 1025, expected a "
      "sequence of at most 1024 entries");
  json data = json::object();
  // The loop includes its upper limit, so the keys run from "0" to "1024". They are all distinct,
  // so none overwrites another and the map ends up one entry over the limit.
  for (std::size_t i = 0; i <= shell::MAX_LIST_ITEMS; ++i) data[std::to_string(i)] = "v";
  const json notified{{"title", "t"}, {"body", "b"}, {"requestPermission", true}, {"data", data}};
  decoded = commands::decode_args(*commands::find("send_notification"), notified, slots);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(
      decoded.error(),
      "invalid args `data` for command `send_notification`: invalid length 1025, expected a map of at most "
      "1024 entries");
  // The map has a single entry with a short value, so only the key's 1025 bytes can cause the
  // refusal. The error then speaks of a string instead of a map, which tells the two limits apart.
  const json long_key{{"title", "t"},
                      {"body", "b"},
                      {"requestPermission", true},
                      {"data", {{std::string(shell::MAX_ID_BYTES + 1, 'q'), "v"}}}};
  decoded = commands::decode_args(*commands::find("send_notification"), long_key, slots);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(
      decoded.error(),
      "invalid args `data` for command `send_notification`: invalid length 1025, expected a string of at "
      "most 1024 bytes");
}

TEST(Decode, GivesTheBodyTheValuesWithoutCopies) {
  const commands::Row* row = commands::find("list_workspace_artifacts");
  const json args = json::parse(R"({"chatId":"abc","executionIds":["x","y"],"includeTemporary":null})");
  std::array<const json*, commands::MAX_ARGS> slots{};
  auto decoded = commands::decode_args(*row, args, slots);
  ASSERT_TRUE(decoded);
  // Values are read by their position in the row's argument list, here chatId at 0, executionIds
  // at 1 and includeTemporary at 2. Reordering a row's arguments therefore changes what its body
  // reads.
  EXPECT_EQ(decoded->text(0), "abc");
  // Equal addresses prove that the text is a view into the JSON string, so `args` must outlive
  // `decoded`. The string is fetched by reference because a copy would have an address of its own.
  EXPECT_EQ(decoded->text(0).data(), args["chatId"].get_ref<const std::string&>().data());
  EXPECT_EQ(decoded->opt_text_list(1), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(decoded->opt_bool(2), std::nullopt);
}

TEST(Decode, RefusesARawBytePayloadWhereAValueIsExpected) {
  const commands::Row* row = commands::find("save_token");
  json args = json::object();
  // JSON text has no form for raw bytes, so the value is built directly instead of being parsed.
  args["token"] = json::binary({1, 2, 3});
  std::array<const json*, commands::MAX_ARGS> slots{};
  auto decoded = commands::decode_args(*row, args, slots);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(
      decoded.error(),
      "invalid args `token` for command `save_token`: command save_token expected a value for key token but the IPC call used a bytes payload");
}

// A string that holds a lone surrogate (which the shell keeps in its three-byte form) is no
// text: the argument that holds it is refused, in table order; an undeclared key holding one is
// ignored like any other.
TEST(Decode, RefusesALoneSurrogateInTheArgumentThatHoldsIt) {
  // The three bytes carry the bits 1101, 110000 and 000000, which join to 0xDC00. The string is
  // set directly because the JSON parser refuses a lone surrogate, both as raw bytes and as an
  // escape.
  const std::string lone = "a\xed\xb0\x80";  // "a\udc00"
  const std::string reason = "invalid value: string with a lone surrogate U+DC00, expected ";
  struct Case {
    const char* command;
    json args;
    // An owned string, unlike the pointers in the other case tables, because most of these texts
    // are put together at run time from `reason`.
    std::string error;  // empty: decodes
  };
  // The surrogate has to be found at any depth tried here: in a list item, in a map's key or
  // value, and inside the array or as a key of the object given for `recovery`. The argument's
  // type is checked first: `enabled` given such a string is refused for not being a boolean, and
  // the error shows the surrogate as an escape.
  const Case cases[] = {
      {"save_pending_usage",
       {{"json", lone}},
       "invalid args `json` for command `save_pending_usage`: " + reason + "a string"},
      {"save_pending_usage", {{"json", "[]"}, {"note", lone}, {lone, lone}}, ""},
      {"set_prevent_sleep",
       {{"enabled", true}, {"statusLabel", lone}},
       "invalid args `statusLabel` for command `set_prevent_sleep`: " + reason + "a string"},
      {"set_prevent_sleep",
       {{"enabled", lone}},
       "invalid args `enabled` for command `set_prevent_sleep`: invalid type: string \"a\\udc00\", expected a boolean"},
      {"check_system_permissions",
       {{"skip", {"x", lone}}},
       "invalid args `skip` for command `check_system_permissions`: " + reason + "a string"},
      {"send_notification",
       {{"title", "t"}, {"body", "b"}, {"requestPermission", false}, {"data", {{lone, "v"}}}},
       "invalid args `data` for command `send_notification`: " + reason + "a string"},
      {"send_notification",
       {{"title", "t"}, {"body", "b"}, {"requestPermission", false}, {"data", {{"k", lone}}}},
       "invalid args `data` for command `send_notification`: " + reason + "a string"},
      {"send_notification",
       {{"title", lone}, {"body", 5}},
       "invalid args `title` for command `send_notification`: " + reason + "a string"},
      {"start_native_meeting_recording",
       {{"chatId", "c"}, {"recordingId", "r"}, {"system", false}, {"recovery", {{"a", {1, lone}}}}},
       "invalid args `recovery` for command `start_native_meeting_recording`: " + reason +
           "any valid JSON value"},
      {"start_native_meeting_recording",
       {{"chatId", "c"}, {"recordingId", "r"}, {"system", false}, {"recovery", {{lone, 1}}}},
       "invalid args `recovery` for command `start_native_meeting_recording`: " + reason +
           "any valid JSON value"},
  };
  for (const Case& c : cases) {
    const commands::Row* row = commands::find(c.command);
    ASSERT_NE(row, nullptr);
    std::array<const json*, commands::MAX_ARGS> slots{};
    auto decoded = commands::decode_args(*row, c.args, slots);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.command << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.command;
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST(BytesAnswer, IsAnArrayOfNumbers) {
  // The two values above 127 show that bytes are written unsigned; read as signed they would come
  // out as -2 and -1.
  const std::uint8_t bytes[] = {0, 1, 254, 255};
  EXPECT_EQ(commands::bytes_json(bytes).dump(), "[0,1,254,255]");
}

// Errors give the offending character's code in decimal and its offset from zero. The unused bits
// of the last symbol must be zero: in "QQ==" the second Q is 010000, whose low four bits are
// clear, while R in "QR==" is 010001 and leaves a set bit, hence symbol 82 at offset 1. In the
// same way 8 is 111100 and may end "aGVsbG8=", but 9 is 111101 and is refused. Nothing may follow
// the padding, and the URL-safe letters are no part of the alphabet.
TEST(TokenBase64, DecodesOnlyCanonicalPaddedText) {
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: error
    const char* error;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"QQ==", "A", nullptr},
      {"aGVsbG8=", "hello", nullptr},
      {"QQ", nullptr, "Invalid padding"},
      {"QQ=", nullptr, "Invalid padding"},
      {"QR==", nullptr, "Invalid last symbol 82, offset 1."},
      {"aGVsbG9=", nullptr, "Invalid last symbol 57, offset 6."},
      {"QQ==QQ==", nullptr, "Invalid symbol 81, offset 4."},
      {"Q Q==", nullptr, "Invalid symbol 32, offset 1."},
      {"QQ-_", nullptr, "Invalid symbol 45, offset 2."},
  };
  for (const Case& c : cases) {
    auto out = token::decode_base64_strict(c.text);
    if (c.decoded != nullptr) {
      ASSERT_TRUE(out) << c.text << ": " << out.error();
      EXPECT_EQ(std::string(out->begin(), out->end()), c.decoded);
    } else {
      ASSERT_FALSE(out) << c.text;
      EXPECT_EQ(out.error(), c.error) << c.text;
    }
  }
}

}  // namespace

#include "commands/dispatch.hpp"
#include "base/panic_guard.hpp"

namespace {

// Fails with a text, which the guard is expected to carry into the error after the command's name.
commands::Outcome failing_body(const commands::Context&, const commands::Args&) {
  panic_guard::panic("disk on fire");
}
// Throws a plain integer, which has no message to take over, so the error has to fall back to
// "unknown panic".
commands::Outcome failing_without_text(const commands::Context&, const commands::Args&) {
  throw 42;
}
// Hands back what the body was given, so the test can see that the command, the window and the
// decoded argument all arrived.
commands::Outcome echo_body(const commands::Context& ctx, const commands::Args& args) {
  return commands::Answer{{"command", ctx.command}, {"window", ctx.window}, {"json", args.text(0)}};
}

TEST(RunCommand, TurnsAFailureInsideTheGuardIntoItsTextAndKeepsWorking) {
  panic_guard::install_panic_hook();
  // The row is built here instead of being looked up, because run_command works from the row it is
  // given. A real command's name can thus be joined to a body that fails on purpose.
  const commands::Row failing{"read_pending_usage", Mode::sync, {}, commands::Guard::name, failing_body};
  auto outcome = commands::run_command(failing, "main", json::object());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "read_pending_usage failed unexpectedly: disk on fire");

  // Although this row is async, run_command runs its body within the call and returns the outcome
  // directly. The name_future guard gives an error of the same form as the name guard.
  const commands::Row future{
      "check_for_update", Mode::async, {}, commands::Guard::name_future, failing_without_text};
  outcome = commands::run_command(future, "main", json::object());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "check_for_update failed unexpectedly: unknown panic");

  // The argument is listed as key, type and bound in bytes; the "x" passed below is well within
  // 64.
  const commands::Row echo{
      "save_pending_usage", Mode::sync, {{"json", ArgType::text, 64}}, commands::Guard::name, echo_body};
  outcome = commands::run_command(echo, "main", json{{"json", "x"}});
  ASSERT_TRUE(outcome);
  // The keys must come out in the order the body wrote them. A plain JSON object would sort them
  // and put "json" before "window".
  EXPECT_EQ(outcome->dump(), R"({"command":"save_pending_usage","window":"main","json":"x"})");
  // Two bodies left by throwing and one returned normally; the depth is back at zero only if the
  // guard was also left on the failing paths.
  EXPECT_EQ(panic_guard::guarded_depth(), 0u);
}

TEST(RunCommand, AnswersArgumentErrorsWithoutRunningTheBody) {
  // The body would panic if it ran, and the error would then be the "failed unexpectedly" text.
  // Getting the missing-key text instead proves that the arguments are decoded first and that a
  // refusal ends the call.
  const commands::Row row{
      "save_pending_usage", Mode::sync, {{"json", ArgType::text, 64}}, commands::Guard::name, failing_body};
  auto outcome = commands::run_command(row, "main", json::object());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(
      outcome.error(),
      "invalid args `json` for command `save_pending_usage`: command save_pending_usage missing required key json");
}

}  // namespace
