// The seven recording commands through the command table's own dispatch (decoding, body,
// rejection value), in the cases that need no helper: what they answer when nothing records,
// and what a refused start leaves behind (nothing). The pre-warm's summaries and notes.

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "meeting_audio_commands/prewarm.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Both ids have the accepted form: 36 characters, hexadecimal digits in groups of 8, 4, 4, 4 and
// 12 joined by hyphens.
constexpr const char* CHAT = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
constexpr const char* RECORDING = "0b6a8e2c-1f0e-4c3b-9a55-0e3f7a1d2c4b";

// The page's view of a call: {"resolved": value} or {"rejected": value}, as JSON text.
std::string call(const char* name, const json& args) {
  const commands::Row* row = commands::find(name);
  EXPECT_NE(row, nullptr) << name;
  const auto outcome = commands::run_command(*row, "main", args);
  // ordered_json keeps keys in the order they were added, so the text shows the order the command
  // itself produced. A plain json would sort them and hide a change of order.
  if (outcome) return nlohmann::ordered_json{{"resolved", *outcome}}.dump();
  return nlohmann::ordered_json{{"rejected", outcome.error()}}.dump();
}

class Commands : public ::testing::Test {
 protected:
  test_support::TempDir home;
  // Must stay below `home`: members are initialised in declaration order, and this one reads the
  // folder's path. Destruction runs in reverse, so the folder outlives the variable that points to
  // it.
  test_support::ScopedEnv home_env{"HOME", home.path().c_str()};
  // Unset, so that a region from the environment the tests run in cannot affect the results.
  test_support::ScopedEnv region{"TOVRANE_REGION", nullptr};
  fs::path sessions() const { return home.path() / ".tovrane" / "sessions"; }
};

// Repeats the ids of the call it goes with, so a refusal cannot come from a difference between the
// two places.
json recovery(const char* chat, const char* recording) {
  return {{"recordingId", recording},
          {"chatId", chat},
          {"userId", "u1"},
          {"storageKind", "native"},
          {"version", 1}};
}

struct BadIdentity {
  const char* chat;
  const char* recording;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from Commands.
class StartIdentity : public Commands, public ::testing::WithParamInterface<BadIdentity> {};

TEST_P(StartIdentity, IsRefusedBeforeAnythingIsCreated) {
  const BadIdentity& c = GetParam();
  EXPECT_EQ(
      call("start_native_meeting_recording", {{"chatId", c.chat},
                                              {"recordingId", c.recording},
                                              {"system", true},
                                              {"recovery", recovery(c.chat, c.recording)}}),
      R"({"rejected":{"cause":"internal","message":"Invalid recording identity","name":"NativeRecordingError"}})");
  // Not even the application's root folder may exist, so the identity has to be checked before any
  // path is prepared.
  EXPECT_FALSE(fs::exists(home.path() / ".tovrane"));
}

// The last two ids have the right length and their hyphens in the right places, so only a check of
// each digit refuses them. The braced one has 37 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartIdentity,
    ::testing::Values(BadIdentity{"6f9619ff-8b86-d011-b42d-00cf4fc964f", RECORDING},    // 35 bytes
                      BadIdentity{"{6f9619ff-8b86-d011-b42d-00cf4fc964f}", RECORDING},  // braces
                      BadIdentity{CHAT, "../../../../../../../../../../../etc/x"},      // 38 bytes, traversal
                      BadIdentity{CHAT, "0b6a8e2c-1f0e-4c3b-9a55-0e3f7a1d2c4g"},        // not hexadecimal
                      BadIdentity{"........-....-....-....-............",
                                  RECORDING}));  // dots in place of digits

TEST_F(Commands, PollOfAnUnknownRecordingIsNotActive) {
  EXPECT_EQ(
      call("poll_native_meeting_recording", {{"recordingId", RECORDING}}),
      R"({"rejected":{"cause":"native_ipc","message":"Recording is not active","name":"NativeRecordingError"}})");
}

// Unlike a poll, a stop for an unknown recording is no error: it resolves with the same shape as a
// real result, only empty. The gaps are in record order, and xruns and quality warnings are left
// out because they are zero.
TEST_F(Commands, StopOfAnUnknownRecordingResolvesTheEmptyResult) {
  EXPECT_EQ(call("stop_native_meeting_recording", {{"recordingId", RECORDING}}),
            R"({"resolved":{"gaps":{"count":0,"totalLostMs":0,"longestGapMs":0},)"
            R"("live":{"packets":[],"unavailable":false,"liveFailure":null}}})");
}

TEST_F(Commands, ListWithoutSessionsIsEmpty) {
  EXPECT_EQ(call("list_native_meeting_recordings", {{"userId", "u1"}}),
            R"({"resolved":{"pending":[],"acceptedIds":[]}})");
  // An explicit null for the optional id must decode like a missing one.
  EXPECT_EQ(call("list_native_meeting_recordings", {{"userId", "u1"}, {"activeRecordingId", nullptr}}),
            R"({"resolved":{"pending":[],"acceptedIds":[]}})");
}

TEST_F(Commands, DiscardWithoutPartsFolderResolvesNullAndRunsNothing) {
  // This call has no application to prepare a helper from: resolving proves none was asked for.
  EXPECT_EQ(call("discard_native_meeting_recording", {{"chatId", CHAT}, {"recordingId", RECORDING}}),
            R"({"resolved":null})");
  // The chat's folder is created on the way, but nothing is left inside it.
  EXPECT_TRUE(fs::is_directory(sessions() / CHAT));
  EXPECT_TRUE(fs::is_empty(sessions() / CHAT));
}

// With no manifest there is nothing to mark, so the command resolves null and must not create a
// manifest of its own. Only the empty chat folder appears.
TEST_F(Commands, AcknowledgeWithoutManifestWritesNothing) {
  EXPECT_EQ(call("acknowledge_native_meeting_recording", {{"chatId", CHAT}, {"recordingId", RECORDING}}),
            R"({"resolved":null})");
  EXPECT_TRUE(fs::is_empty(sessions() / CHAT));
}

TEST_F(Commands, TextCommandsPassTheIdentityTextOn) {
  for (const char* name : {"finalize_native_meeting_recording", "discard_native_meeting_recording",
                           "acknowledge_native_meeting_recording"}) {
    // Only the chat id is bad. These commands reject with the bare text, while the start command
    // wraps the same text in an object with cause, message and name.
    EXPECT_EQ(call(name, {{"chatId", "x"}, {"recordingId", RECORDING}}),
              R"({"rejected":"Invalid recording identity"})")
        << name;
  }
}

TEST_F(Commands, WithoutHomeTheAppRootTextIsPassedOn) {
  // Covers the fixture's HOME for this test only. As a local it is destroyed before the fixture's
  // members, so the two changes are undone in reverse order.
  test_support::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(call("list_native_meeting_recordings", {{"userId", "u1"}}),
            R"({"rejected":"HOME environment variable not set"})");
  // Both ids are valid here, so the rejection can come only from the missing HOME.
  EXPECT_EQ(call("acknowledge_native_meeting_recording", {{"chatId", CHAT}, {"recordingId", RECORDING}}),
            R"({"rejected":"HOME environment variable not set"})");
}

using meeting_audio_commands::PrewarmOutcome;

// An outcome is told twice: a summary for the console, and a short note that some outcomes do not
// have.
struct PrewarmCase {
  PrewarmOutcome outcome;
  const char* summary;
  const char* note;  // nullptr: the last note stays
};

class Prewarm : public ::testing::TestWithParam<PrewarmCase> {};

TEST_P(Prewarm, SummaryAndNote) {
  const PrewarmCase& c = GetParam();
  EXPECT_EQ(c.outcome.summary(), c.summary);
  if (c.note == nullptr) {
    EXPECT_FALSE(c.outcome.note().has_value());
  } else {
    // Comparing two optionals is safe when the note is missing: the test fails instead of reading
    // an empty value.
    EXPECT_EQ(c.outcome.note(), std::optional<std::string>(c.note));
  }
}

using namespace std::chrono_literals;

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Prewarm,
    ::testing::Values(
        PrewarmCase{{PrewarmOutcome::RegistryExists{}}, "skipped: registry already built", nullptr},
        PrewarmCase{{PrewarmOutcome::RuntimeUnavailable{"Invalid media runtime manifest"}},
                    "skipped: runtime unavailable: Invalid media runtime manifest",
                    nullptr},
        PrewarmCase{{PrewarmOutcome::RecordingActive{}},
                    "skipped: a recording is active",
                    "registry_prewarm:skipped_recording"},
        PrewarmCase{{PrewarmOutcome::Built{std::chrono::nanoseconds(1'234'999'999)}},
                    "built in 1234 ms",
                    "registry_prewarm:ok:1234ms"},
        PrewarmCase{{PrewarmOutcome::Failed{250ms, "Media utility exceeded its time or output budget"}},
                    "failed after 250 ms: Media utility exceeded its time or output budget",
                    "registry_prewarm:failed:250ms"},
        // The helper's standard error reaches the console with its control sequences escaped.
        PrewarmCase{{PrewarmOutcome::Failed{7ms, "\x1b[31mno plugin\x1b[0m\r\n\x1b]0;title\x07"}},
                    "failed after 7 ms: \\u{1b}[31mno plugin\\u{1b}[0m\\r\\n\\u{1b}]0;title\\u{7}",
                    "registry_prewarm:failed:7ms"},
        PrewarmCase{{PrewarmOutcome::RuntimeUnavailable{"bad \x1b[2J manifest"}},
                    "skipped: runtime unavailable: bad \\u{1b}[2J manifest",
                    nullptr}));

}  // namespace
