// Page commands through the real window shell and dispatcher, called from a page by the
// command driver under Xvfb.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "commands/table.hpp"
#include "driver_support.hpp"

#include <fmt/format.h>

namespace {

using namespace driver_support;

// Commands without arguments whose bodies only read (safe to run in a test session).
const std::set<std::string_view> READ_ONLY = {"load_token",
                                              "get_host_os",
                                              "get_app_info",
                                              "read_pending_usage",
                                              "read_startup_metrics",
                                              "read_startup_timeline",
                                              "get_server_status",
                                              "cancel_screen_capture",
                                              "screen_capture_capabilities",
                                              "home_dir_custom",
                                              "get_data_directory",
                                              "get_memory_directory",
                                              "get_storage_directory",
                                              "get_bundled_skills_dir",
                                              "get_power_status",
                                              "get_meeting_call_detection_snapshot",
                                              "detect_telegram_desktop",
                                              "poll_update_download_progress",
                                              "test_global_shortcut"};

// Tells whether a call with `{}` must be refused by the decoder. The four types listed count as
// required; an argument of another type may be left out, and a row without arguments gives false.
bool has_required_arg(const commands::Row& row) {
  for (const auto& arg : row.args()) {
    using enum commands::ArgType;
    if (arg.type == text || arg.type == boolean || arg.type == u64 || arg.type == any) return true;
  }
  return false;
}

// Gives the key the decoder is expected to name when nothing is passed: the first required one in
// the order of `row.args()`. Its condition must stay the same as in `has_required_arg`, which the
// caller asks first, so the empty result for "none" does not reach a message.
std::string first_required_key(const commands::Row& row) {
  for (const auto& arg : row.args()) {
    using enum commands::ArgType;
    if (arg.type == text || arg.type == boolean || arg.type == u64 || arg.type == any)
      return std::string(arg.key);
  }
  return {};
}

TEST(CommandDriver, KnowsEveryCommandOfTheTable) {
  // Each command is called with no arguments: one with a required argument is refused by the
  // decoder (so no body runs); one without runs only when it merely reads. A command whose
  // table row has no body answers "Command {} not found".
  json calls = json::array();
  // Runs parallel to `calls`: a row is added to both or to neither, so `answers[i]` belongs to
  // `called[i]`. It holds pointers to the rows, which therefore have to stay in place until the
  // last check.
  std::vector<const commands::Row*> called;
  for (const auto& row : commands::table()) {
    // A row without a body is called whatever its arguments, since there is nothing to run. A new
    // command that has a body and needs no argument is passed over silently until its name is put
    // in `READ_ONLY`.
    if (row.body != nullptr && !has_required_arg(row) && !READ_ONLY.contains(row.name)) continue;
    calls.push_back(json::array({row.name, json::object()}));
    called.push_back(&row);
  }
  UserFolders home;
  auto answers = call_all(home, calls);
  // `call_all` returns an empty list when the count of answers differs, so the test has to stop
  // here before the loop indexes into it.
  ASSERT_EQ(answers.size(), called.size());
  for (std::size_t i = 0; i < called.size(); ++i) {
    const commands::Row& row = *called[i];
    const json& answer = answers[i];
    EXPECT_EQ(answer["name"], row.name);
    // The missing body is looked at first: such a command answers "not found" even if its row
    // declares required arguments.
    if (row.body == nullptr) {
      // `value` with a null default turns a resolved answer into a plain mismatch that prints the
      // answer; `[]` on a const object must not be used for a key that may be absent.
      EXPECT_EQ(answer.value("rejected", json()), fmt::format("Command {} not found", row.name)) << answer;
    } else if (has_required_arg(row)) {
      const std::string key = first_required_key(row);
      EXPECT_EQ(answer.value("rejected", json()),
                fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                            row.name, row.name, key))
          << answer;
    } else {
      // What a reading command answers depends on the session, so both outcomes pass, and only a
      // refusal ending in "not found" fails. The `is_string` test has to come first: it keeps `[]`
      // and `get` from being reached when there is no refusal text.
      EXPECT_FALSE(answer.value("rejected", json()).is_string() &&
                   answer["rejected"].get<std::string>().ends_with("not found"))
          << answer;
    }
  }
}

TEST(CommandDriver, GivesTheExactArgumentTexts) {
  // One call and its whole answer without the name. A null `expected` means the answer itself is
  // left open and only an argument error is ruled out.
  struct Case {
    const char* name;
    json args;
    json expected;  // {"resolved": ..} or {"rejected": ..}
  };
  // The order matters, because the calls are made one after another from one page:
  // `read_pending_usage` expects the "kept" that the `save_pending_usage` before it stored. Those
  // two also carry a key the command does not know, which must not cause a refusal.
  const std::vector<Case> cases = {
      {"save_pending_usage",
       json::object(),
       {{"rejected",
         "invalid args `json` for command `save_pending_usage`: command save_pending_usage missing required key json"}}},
      {"save_pending_usage",
       {{"json", 5}},
       {{"rejected",
         "invalid args `json` for command `save_pending_usage`: invalid type: integer `5`, expected a string"}}},
      {"save_token",
       {{"token", nullptr}},
       {{"rejected",
         "invalid args `token` for command `save_token`: invalid type: null, expected a string"}}},
      {"save_pending_usage", {{"json", "kept"}, {"extra", 1}}, {{"resolved", nullptr}}},
      {"read_pending_usage", {{"unused", true}}, {{"resolved", "kept"}}},
      {"start_update_download",
       {{"downloadUrl", "http://127.0.0.1:1/x"}, {"fileSize", -1}},
       {{"rejected",
         "invalid args `fileSize` for command `start_update_download`: invalid value: integer `-1`, expected u64"}}},
      {"start_update_download",
       {{"downloadUrl", "http://127.0.0.1:1/x"}, {"fileSize", 1.5}},
       {{"rejected",
         "invalid args `fileSize` for command `start_update_download`: invalid type: floating point `1.5`, expected u64"}}},
      {"set_prevent_sleep", {{"enabled", false}, {"statusLabel", nullptr}}, json()},
      {"list_workspace_artifacts",
       {{"chatId", 7}},
       {{"rejected",
         "invalid args `chatId` for command `list_workspace_artifacts`: invalid type: integer `7`, expected a string"}}},
  };
  json calls = json::array();
  for (const auto& c : cases) calls.push_back(json::array({c.name, c.args}));
  UserFolders home;
  auto answers = call_all(home, calls);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto* row = commands::find(cases[i].name);
    json answer = answers[i];
    // With the name gone, the rest is compared as a whole object, so an unexpected further key
    // would fail too.
    answer.erase("name");
    // For a command without a body the case's own expectation is set aside, as its arguments are
    // not what decides the answer.
    if (row->body == nullptr) {
      EXPECT_EQ(answer, json({{"rejected", fmt::format("Command {} not found", row->name)}}));
    } else if (cases[i].expected.is_null()) {
      // Optional null reaches the body: whatever it answers, it is no argument error.
      EXPECT_FALSE(answer.dump().find("invalid args") != std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, cases[i].expected) << cases[i].name;
    }
  }
}

// All three calls go out with no arguments, which these commands accept, so the two refusals come
// from the window's permissions and not from the decoder.
TEST(CommandDriver, OverlayMayCallGetHostOsOnly) {
  UserFolders home;
  auto answers = call_all(home, json::parse(R"([["get_host_os",{}],["load_token",{}],["get_app_info",{}]])"),
                          {"--window", "meeting-recording-overlay"});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], json({{"name", "get_host_os"}, {"resolved", "linux"}}));
  EXPECT_EQ(answers[1],
            json({{"name", "load_token"}, {"rejected", "Command load_token not allowed by ACL"}}));
  EXPECT_EQ(answers[2],
            json({{"name", "get_app_info"}, {"rejected", "Command get_app_info not allowed by ACL"}}));
}

// Records reach the page with their keys in declaration order (the page sees the text as
// sent; the driver prints what the page received, in its order), both as a command's answer
// and as an event's payload.
TEST(CommandDriver, RecordsKeepTheirDeclaredKeyOrder) {
  UserFolders home;
  // The order can be checked only on the printed text: the parsed `answers` are plain `json`
  // objects, which keep their keys sorted.
  std::string out;
  auto answers = call_all(home, json::parse(R"([["get_server_status",{}]])"),
                          {"--emit-server-status", "downloading"}, {}, &out);
  ASSERT_EQ(answers.size(), 1u);
  const std::vector<std::string> declared = {"running", "status", "error_message", "node_version"};
  // `ordered_json` keeps the keys as they stand in the line. Plain `json` would give
  // error_message, node_version, running, status whatever was sent.
  auto keys_in = [](const std::string& line, const std::string& record_key) {
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(line)[record_key];
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    return keys;
  };
  std::string answer_line, event_line;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The prefixes count on the driver printing "name" or "event" as the first key and no spaces;
    // if several lines match, the last one is kept.
    if (line.starts_with(R"({"name":"get_server_status")")) answer_line = line;
    if (line.starts_with(R"({"event":"server-status")")) event_line = line;
  }
  // Both lines must have been found before `keys_in` is called, since parsing an empty text
  // throws.
  ASSERT_FALSE(answer_line.empty()) << out;
  ASSERT_FALSE(event_line.empty()) << out;
  EXPECT_EQ(keys_in(answer_line, "resolved"), declared) << answer_line;
  EXPECT_EQ(keys_in(event_line, "payload"), declared) << event_line;
  EXPECT_EQ(json::parse(event_line)["payload"]["status"], "downloading");
}

// A large argument (sent by the page in a memory file, not in the message) arrives whole,
// escapes and non-ASCII text included.
TEST(CommandDriver, LargeArgumentsArriveWhole) {
  // In UTF-8 this is 90018 bytes: 90000 + 2 for é + 3 for newline, quote and backslash + 3 for
  // U+2028 + 10. The calls travel to the driver as one command-line argument, which Linux limits
  // to 128 KiB with 4 KiB pages, so the text cannot grow much further this way.
  const std::string big = std::string(90000, 'x') + "\xc3\xa9\n\"\\\u2028" + std::string(10, 'y');
  UserFolders home;
  auto answers = call_all(home, json::array({json::array({"save_pending_usage", {{"json", big}}}),
                                             json::array({"read_pending_usage", json::object()})}));
  ASSERT_EQ(answers.size(), 2u);
  // Success is a null here, so the default for an absent key must be something else; with a null
  // default a refused save would pass.
  EXPECT_EQ(answers[0].value("resolved", json("missing")), nullptr) << answers[0].dump().substr(0, 200);
  // Compared inside `EXPECT_TRUE` and cut to 200 characters so that a failure does not print the
  // whole text twice.
  EXPECT_TRUE(answers[1].value("resolved", json()) == big) << answers[1].dump().substr(0, 200);
}

// The token through a real Secret Service (gnome-keyring in the test session): no file.
TEST(TokenCommands, RoundTripThroughTheSecretService) {
  UserFolders home;
  std::string out;
  // The sequence tells "no token" from "an empty token": after the delete a load gives null
  // (answer 4), after saving "" it gives "" (answer 6). The first load expects null, so the
  // closing delete also matters: it leaves no token behind for a later run in the same session.
  auto a =
      call_all(home, json::parse(R"([["load_token",{}],["save_token",{"token":"s3cr3t ü"}],["load_token",{}],
                                          ["delete_token",{}],["load_token",{}],["save_token",{"token":""}],
                                          ["load_token",{}],["delete_token",{}]])"),
               {}, {}, &out);
  // Whether the service was used is read from the driver's own output, so changing that message
  // would turn this test into a skip.
  if (out.find("Token saved to the Secret Service") == std::string::npos) {
    GTEST_SKIP() << "no Secret Service in this session";
  }
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0]["resolved"], nullptr);
  EXPECT_EQ(a[1]["resolved"], nullptr);
  EXPECT_EQ(a[2]["resolved"], "s3cr3t ü");
  EXPECT_EQ(a[4]["resolved"], nullptr);
  EXPECT_EQ(a[6]["resolved"], "");
  EXPECT_FALSE(fs::exists(home.app_root() / "token"));
  EXPECT_NE(out.find("[TokenFile] Token deleted"), std::string::npos);
}

// Without a Secret Service the token goes to the file, 0600 from creation.
TEST(TokenCommands, FallsBackToThePrivateFile) {
  UserFolders home;
  // The address leads to a socket that does not exist, so the service is out of reach even where
  // the session has one.
  const std::vector<std::string> no_service = {
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tovrane-no-bus"};
  auto a = call_all(home, json::parse(R"([["save_token",{"token":"file token"}],["load_token",{}]])"), {},
                    no_service);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1]["resolved"], "file token");
  // The exact comparison also rules out a trailing newline: ten bytes of token become sixteen
  // characters, two of them padding.
  EXPECT_EQ(read_file(home.app_root() / "token"), "ZmlsZSB0b2tlbg==");
  // `mode_of` gives 0 for a file it cannot stat, so a missing file fails here as well.
  EXPECT_EQ(mode_of(home.app_root() / "token"), 0600u);

  // A second driver run over the same home: the file of the first run is there, and the empty
  // token has to replace it instead of leaving "file token" to be loaded.
  a = call_all(home, json::parse(R"([["save_token",{"token":""}],["load_token",{}]])"), {}, no_service);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1]["resolved"], "");
}

TEST(TokenCommands, RefusesATokenFileThatIsNotCanonicalBase64) {
  UserFolders home;
  // No driver has run in this home yet, so the folder is made here before the file can be written.
  fs::create_directories(home.app_root());
  // Two characters without the two padding signs that a complete group of four needs. The
  // temporary stream closes at the end of the statement, so the text is in the file before the
  // driver starts.
  std::ofstream(home.app_root() / "token") << "QQ";
  // With or without a Secret Service, the file left by an earlier save is decoded strictly.
  DriverRun r = run(home, {"load_token", "{}"});
  // A refused command is still an answer, so the driver ends with status 0.
  ASSERT_EQ(r.status, 0) << r.output();
  EXPECT_EQ(r.last(), json({{"rejected", "Failed to decode token: Invalid padding"}}));
}

}  // namespace
