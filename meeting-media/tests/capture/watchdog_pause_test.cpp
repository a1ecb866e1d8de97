// A helper paused (SIGSTOP) for longer than the engine-stall deadline and resumed is not taken
// for a hung loop: it reports the pause as a loop stall and still ends normally on stop.
#include <gtest/gtest.h>

#include <signal.h>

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
  // The answer to a poll comes from the control loop's next turn, so the process lives on.
  ASSERT_TRUE(helper.send(request(1, "poll")));
  auto reply = await_reply(helper, 1, 60s);
  ASSERT_TRUE(reply) << helper.stderr_text();
  EXPECT_GE(reply->at("owner_loop_stalls"), 1);
  EXPECT_GE(reply->at("longest_owner_loop_gap_ms").get<std::uint64_t>(), 4500u);
  EXPECT_EQ(reply->at("first_warning"), "native_scheduler_pause: audio gap duration unknown");
  ASSERT_TRUE(helper.send(request(2, "stop")));
  auto last = await_reply(helper, 2, 60s);
  ASSERT_TRUE(last) << helper.stderr_text();
  EXPECT_EQ(last->at("reason"), "requested");
  EXPECT_EQ(helper.wait(60s), 0) << helper.stderr_text();
  EXPECT_EQ(helper.stderr_text().find("native_watchdog_exit"), std::string::npos);
}

}  // namespace
}  // namespace capture_test
