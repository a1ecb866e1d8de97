// The meeting-call detector's own logic: the allow-list (built in and from the environment),
// the filters and the matching, and what a cycle does to the shared state and the log.
#include <gtest/gtest.h>

#include "../unit/capture.hpp"
#include "base/logging.hpp"
#include "microphone_detection/allowlist.hpp"
#include "microphone_detection/detector.hpp"
#include "microphone_detection/matching.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace microphone_detection;

// The pid comes first here although it is last in the struct, so that a case can stop after the
// fields it is about. An omitted name is an empty optional, which differs from an empty string.
RawMicrophoneUse use(std::int32_t pid, std::optional<std::string> binary,
                     std::optional<std::string> bundle = {}, std::optional<std::string> app = {},
                     std::string source = "mic") {
  return RawMicrophoneUse{std::move(source), std::move(binary), std::move(bundle), std::move(app), pid};
}

// Keeps the order and any repeats, so one comparison against a list of keys checks which uses
// matched, in what order, and that no pid was reported twice.
std::vector<std::string> keys(const std::vector<DetectedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.call_key);
  return out;
}

TEST(CallAllowlist, TheBuiltInListHasItsTenEntriesInOrder) {
  // Entries from this variable are added to the built-in ones, so a value inherited from the shell
  // would break the exact comparison below. The guard has to stay in scope while the list is
  // loaded.
  test_support::ScopedEnv none("TOVRANE_CALL_DETECTION_ALLOWLIST", nullptr);
  const auto definitions = load_allowlist();
  std::vector<std::string> ids;
  for (const auto& d : definitions) ids.push_back(d.id);
  EXPECT_EQ(ids, std::vector<std::string>({"wechat", "tencent_meeting", "feishu", "dingtalk", "teams", "zoom",
                                           "discord", "slack", "facetime", "browser"}));
  // Index 5 is zoom in the order just checked. Its binary, bundle and application names end up in
  // one flat list with their spelling kept, "zoom" and "Zoom" side by side.
  EXPECT_EQ(definitions[5].display_name_key, "vantrel.meetingRecording.callDetection.applications.zoom");
  EXPECT_EQ(definitions[5].identities, std::vector<std::string>({"Zoom.exe", "zoom", "us.zoom.xos", "Zoom"}));
}

TEST(CallAllowlist, StrictParsingRefusesADuplicateKeyAndMissingFields) {
  // A fragment without the braces and the id, so that each call below can put one or two id fields
  // in front of it.
  const char* entry =
      R"("i18nKey":"k","displayNameEn":"A","displayNameZh":"甲","identities":{"binary":["a"]})";
  EXPECT_TRUE(parse_static_allowlist(std::string("[{\"id\":\"a\",") + entry + "}]"));
  const auto duplicate = parse_static_allowlist(std::string("[{\"id\":\"a\",\"id\":\"b\",") + entry + "}]");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate field `id`");
  // The field left out here is i18nKey, which is required even though the identity lists inside
  // identities are not.
  EXPECT_FALSE(
      parse_static_allowlist(R"([{"id":"a","displayNameEn":"A","displayNameZh":"甲","identities":{}}])"));
  // Missing identity lists count as empty; other keys are ignored.
  const auto lenient = parse_static_allowlist(
      R"([{"id":"a","i18nKey":"k","displayNameEn":"A","displayNameZh":"甲","identities":{"bundle":["b"]},"promptOnly":true}])");
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)[0].identities, std::vector<std::string>({"b"}));
}

TEST(CallAllowlist, EnvironmentEntriesAreTrimmedAndMalformedOnesSkipped) {
  // Entries are split at semicolons, fields at the first three bars, and identities at commas.
  // That is why "Acme|Pro" keeps its bar and the empty item between two commas vanishes. The
  // skipped entries lack a fourth field, an id, or any identity that is not blank; "tail" at the
  // end shows that parsing goes on after them.
  const auto definitions = parse_env_allowlist(
      " acme | Acme | 艾克米 | acme-rec*, ,Acme|Pro ;three|fields|only; |NoId|无|x;blank|B|乙| , "
      ";tail|T|尾|*");
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions[0].id, "acme");
  EXPECT_EQ(definitions[0].display_name_zh, "艾克米");
  // The environment format has no field for a translation key, so it stays empty and only the two
  // literal names are available.
  EXPECT_EQ(definitions[0].display_name_key, "");
  EXPECT_EQ(definitions[0].identities, std::vector<std::string>({"acme-rec*", "Acme|Pro"}));
  EXPECT_EQ(definitions[1].id, "tail");
}

TEST(CallMatching, FiltersAndTheFirstMatchDecide) {
  // These entries follow the built-in ones, and the order matters because the first match wins.
  // With "*" last, "any" takes only what nothing before it claimed. It also makes the filter cases
  // meaningful: a use that slipped past a filter would appear as an "any" call, not just go
  // unmatched.
  test_support::ScopedEnv extra("TOVRANE_CALL_DETECTION_ALLOWLIST",
                                "acme|Acme|艾克米|acme-rec*;zoom|Z|Z|other;any|Any|任|*");
  const auto definitions = load_allowlist();
  const std::int32_t own = 4242;
  const std::vector<RawMicrophoneUse> uses = {
      use(own, "zoom"),                                            // our own pid
      use(11, std::nullopt, "com.tovrane.app"),                    // our product by name
      use(12, "/usr/lib/WebKitWebProcess"),                        // an own-process name, by base
      use(13, "zoom", {}, {}, "alsa_input.Monitor "),              // a monitor source
      use(14, "/opt/zoom/zoom"),                                   // by base
      use(15, std::nullopt, "COM.GOOGLE.CHROME.HELPER.renderer"),  // prefix, any case
      use(16, std::nullopt, "com.electron.lark.helper"),           // feishu by prefix
      use(17, "acme-recorder"),                                    // the environment's entry
      use(18, "other"),                                            // a built-in id again: still its own entry
      use(14, "zoom"),                                             // the same pid again
      use(19, "unknown-tool", std::nullopt, std::nullopt, "  "),   // only "*" matches it
      use(20, std::nullopt),                                       // no name: never matches
  };
  // Twelve uses give six calls: four are filtered out, the second use of pid 14 is a repeat, and
  // the one without a name matches nothing, not even "*".
  const auto calls = match_calls(uses, definitions, own);
  EXPECT_EQ(keys(calls),
            std::vector<std::string>({"zoom:14", "browser:15", "feishu:16", "acme:17", "zoom:18", "any:19"}));
  // The source of pid 19 was only spaces, and a blank source is reported as "unknown".
  EXPECT_EQ(calls.back().source, "unknown");
  EXPECT_EQ(calls[0].source, "mic");
  // This is pid 18, matched through the environment's zoom entry. It has the built-in's id but its
  // own display name, so entries sharing an id are not merged.
  EXPECT_EQ(calls[4].display_name_en, "Z");
}

TEST(CallDetectorState, AFailedCycleKeepsTheCallsAndReleasesNothing) {
  test_support::ScopedEnv info("TOVRANE_LOG", "info");
  logging::install();
  const DetectedCall zoom{"zoom:14", "zoom", "k", "Zoom", "Zoom", true, 14, "mic"};
  const DetectedCall slack{"slack:15", "slack", "k", "Slack", "Slack", true, 15, "mic"};

  // The detector's state is shared by the whole process, so this has to run before any cycle is
  // applied. The steps after it build on one another and cannot be reordered.
  EXPECT_EQ(to_json(get_meeting_call_detection_snapshot()).dump(),
            R"({"platform":"linux","available":false,"reason":"detector has not started","calls":[]})");

  // Availability is logged when it changes, not on each cycle. Here it goes from false to false,
  // so nothing is logged although the reason is a new one.
  auto logged = unit::capture([&] { (void)apply_cycle(std::unexpected(std::string("server gone"))); });
  EXPECT_EQ(logged.err.find("available="), std::string::npos) << logged.err;  // it was unavailable already

  logged = unit::capture([&] { (void)apply_cycle(std::vector<DetectedCall>{zoom}); });
  EXPECT_NE(logged.err.find("[MeetingCallDetection] available=true reason=metadata enumeration is available"),
            std::string::npos);
  EXPECT_NE(logged.err.find("[MeetingCallDetection] call detected application=zoom pid=14 source=mic"),
            std::string::npos);

  DetectorSnapshot failed;
  // A failed cycle says nothing about which calls still run, so the last known ones stay. Dropping
  // zoom here would log a release for a call that may be going on, and a second detection once the
  // server is back.
  logged = unit::capture([&] { failed = apply_cycle(std::unexpected(std::string("server gone"))); });
  EXPECT_FALSE(failed.available);
  EXPECT_EQ(failed.reason, "server gone");
  EXPECT_EQ(failed.calls.size(), 1u);
  EXPECT_EQ(logged.err.find("released"), std::string::npos) << logged.err;
  EXPECT_NE(logged.err.find("[MeetingCallDetection] available=false reason=server gone"), std::string::npos);

  // The first good cycle after the failure is compared with the calls kept through it. Zoom is
  // missing from the new list and is released only now, while slack is new and is detected.
  logged = unit::capture([&] { (void)apply_cycle(std::vector<DetectedCall>{slack}); });
  EXPECT_NE(logged.err.find("call released application=zoom pid=14 source=mic"), std::string::npos);
  EXPECT_NE(logged.err.find("call detected application=slack pid=15 source=mic"), std::string::npos);
  // Comparing the text also fixes the order of the keys, which is not alphabetical, so a JSON type
  // that sorts its keys would fail here.
  EXPECT_EQ(
      to_json(get_meeting_call_detection_snapshot())["calls"][0].dump(),
      R"({"callKey":"slack:15","applicationId":"slack","displayNameKey":"k","displayNameEn":"Slack","displayNameZh":"Slack","allowlisted":true,"pid":15,"source":"mic"})");
}

}  // namespace
