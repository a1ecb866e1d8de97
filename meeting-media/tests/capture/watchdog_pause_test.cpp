// A helper paused (SIGSTOP) for longer than the engine-stall deadline and resumed is not taken
// for a hung loop: it reports the pause as a loop stall and still ends normally on stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <optional>

#include "helper_process.hpp"

namespace capture_test {
namespace {

TEST(CaptureWatchdog, PausedProcessIsNotKilledAndReportsTheStall) {
  TempDir dir;
  // The engine-stall deadline shortened (still well above a slow turn of a busy machine) so that
  // a pause of a few seconds outlasts it.
  Child helper({helper_path().string(), "--record", (dir.path() / "rec").string()},
               {{"TOVRANE_TEST_MIC_SOURCE", "ramp"},
                {"TOVRANE_TEST_TIMERS", std::string(PATIENT_MEDIA_TIMERS) + ",media_watchdog_stall=4000"}});
  ASSERT_TRUE(await_reply(helper, 0, 60s)) << helper.stderr_text();
  // Paused once it records.
  ASSERT_TRUE(helper.wait_for_stderr("native_startup_stage first_frames\n", 60s)) << helper.stderr_text();
  helper.kill(SIGSTOP);
  std::this_thread::sleep_for(5s);
  helper.kill(SIGCONT);
  // The answer to a poll comes from the control loop's next turn, so the process lives on. The
  // pause comes just after the first-frames line, so it may fall in a turn between its state's
  // refresh and its answer: that turn answers a poll already queued with the state it had, and
  // the pause is counted by the next one.
  std::optional<nlohmann::json> reply;
  std::uint64_t id = 1;
  do {
    ASSERT_LT(id, 100u) << "no poll reported the pause: " << helper.stderr_text();
    ASSERT_TRUE(helper.send(request(id, "poll")));
    reply = await_reply(helper, id++, 60s);
    ASSERT_TRUE(reply) << helper.stderr_text();
  } while (reply->at("owner_loop_stalls") == 0);
  EXPECT_GE(reply->at("owner_loop_stalls"), 1);
  EXPECT_GE(reply->at("longest_owner_loop_gap_ms").get<std::uint64_t>(), 4500u);
  EXPECT_EQ(reply->at("first_warning"), "native_scheduler_pause: audio gap duration unknown");
  ASSERT_TRUE(helper.send(request(id, "stop")));
  auto last = await_reply(helper, id, 60s);
  ASSERT_TRUE(last) << helper.stderr_text();
  EXPECT_EQ(last->at("reason"), "requested");
  EXPECT_EQ(helper.wait(60s), 0) << helper.stderr_text();
  EXPECT_EQ(helper.stderr_text().find("native_watchdog_exit"), std::string::npos);
}

}  // namespace
}  // namespace capture_test
