// Sources that stop delivering: one stalled track is flagged and ends the live preview but
// not the recording; when every track stalls, the recording ends as a source stall; a
// source that never delivered is flagged absent when the recording stops.
#include <gtest/gtest.h>

#include "helper_process.hpp"

namespace capture_test {
namespace {

TEST(CaptureStall, StalledSystemTrackIsFlaggedAndEndsThePreviewOnly) {
  TempDir dir;
  Child helper({helper_path().string(), "--record", (dir.path() / "rec").string(), "--system"},
               {{"TOVRANE_TEST_MIC_SOURCE", "ramp"}, {"TOVRANE_TEST_SYSTEM_SOURCE", "tone=440,stall=1000"}});
  ASSERT_TRUE(await_reply(helper, 0, 60s)) << helper.stderr_text();
  std::optional<nlohmann::json> reply;
  std::uint64_t id = 1;
  const auto started = std::chrono::steady_clock::now();
  // The preview gives up once the system track is 5 s behind and silent; the track itself
  // is flagged after 8 s without audio.
  while (std::chrono::steady_clock::now() - started < 60s) {
    ASSERT_TRUE(helper.send(request(id, "poll")));
    reply = await_reply(helper, id++, 60s);
    ASSERT_TRUE(reply) << helper.stderr_text();
    if (reply->at("first_warning").is_string()) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(reply->at("first_warning"), "native_capture_track: system stalled");
  EXPECT_EQ(reply->at("live_failure"), "live_coverage_gap");
  EXPECT_EQ(reply->at("quality_warnings"), 1);
  EXPECT_EQ(reply->at("reason"), "recording");
  ASSERT_TRUE(helper.send(request(id, "stop")));
  auto last = await_reply(helper, id, 60s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("reason"), "requested");
  EXPECT_EQ(helper.wait(60s), 0);
}

TEST(CaptureStall, EveryTrackSilentEndsTheRecordingAsASourceStall) {
  TempDir dir;
  const auto archive = dir.path() / "rec";
  Child helper({helper_path().string(), "--record", archive.string()},
               {{"TOVRANE_TEST_MIC_SOURCE", "ramp,stall=500"}});
  ASSERT_TRUE(await_reply(helper, 0, 60s)) << helper.stderr_text();
  std::optional<nlohmann::json> last;
  while (auto line = helper.read_line(60s)) {
    auto json = nlohmann::json::parse(*line);
    if (json.at("phase") == "stopped") last = json;
  }
  ASSERT_TRUE(last) << helper.stderr_text();
  EXPECT_EQ(last->at("reason"), "source_stall");
  EXPECT_EQ(last->at("id"), 0);
  EXPECT_EQ(helper.wait(60s), 1);
  EXPECT_NE(helper.stderr_to_end(30s).find("Meeting media worker: Recording stopped: source_stall"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(archive / "terminal.json"));
}

TEST(CaptureStall, StopBeforeAnyFrameEndsStraightFromStarting) {
  TempDir dir;
  Child helper({helper_path().string(), "--record", (dir.path() / "rec").string()},
               {{"TOVRANE_TEST_MIC_SOURCE", "never"}});
  // Stopped while it waits for its first frames.
  ASSERT_TRUE(helper.wait_for_stderr("native_startup_stage pipeline_playing\n", 60s)) << helper.stderr_text();
  ASSERT_TRUE(helper.send(request(1, "stop")));
  auto last = await_reply(helper, 1, 60s);
  ASSERT_TRUE(last) << helper.stderr_text();
  EXPECT_EQ(last->at("phase"), "stopped");
  EXPECT_EQ(last->at("reason"), "requested");
  EXPECT_EQ(last->at("captured_frames"), 0);
  EXPECT_EQ(last->at("first_warning"), "native_capture_track: microphone absent");
  EXPECT_EQ(helper.wait(60s), 0);
}

}  // namespace
}  // namespace capture_test
