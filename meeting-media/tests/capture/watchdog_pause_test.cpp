// A helper paused (SIGSTOP) for twelve seconds and resumed is not taken for a hung loop: it
// reports the pause as a loop stall and still ends normally on stop.
#include <gtest/gtest.h>

#include <signal.h>

#include "helper_process.hpp"

namespace capture_test {
namespace {

TEST(CaptureWatchdog, PausedProcessIsNotKilledAndReportsTheStall) {
  TempDir dir;
  Child helper({helper_path().string(), "--record", (dir.path() / "rec").string()},
               {{"TOVRANE_TEST_MIC_SOURCE", "ramp"}});
  ASSERT_TRUE(await_reply(helper, 0, 10s)) << helper.stderr_text();
  // Paused once it records.
  ASSERT_TRUE(helper.wait_for_stderr("native_startup_stage first_frames\n", 10s)) << helper.stderr_text();
  helper.kill(SIGSTOP);
  std::this_thread::sleep_for(12s);
  helper.kill(SIGCONT);
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(helper.wait(0ms)) << helper.stderr_text();
  ASSERT_TRUE(helper.send(request(1, "poll")));
  auto reply = await_reply(helper, 1, 3s);
  ASSERT_TRUE(reply) << helper.stderr_text();
  EXPECT_EQ(reply->at("owner_loop_stalls"), 1);
  EXPECT_GE(reply->at("longest_owner_loop_gap_ms").get<std::uint64_t>(), 11500u);
  EXPECT_EQ(reply->at("first_warning"), "native_scheduler_pause: audio gap duration unknown");
  ASSERT_TRUE(helper.send(request(2, "stop")));
  auto last = await_reply(helper, 2, 5s);
  ASSERT_TRUE(last) << helper.stderr_text();
  EXPECT_EQ(last->at("reason"), "requested");
  EXPECT_EQ(helper.wait(5s), 0) << helper.stderr_text();
  EXPECT_EQ(helper.stderr_text().find("native_watchdog_exit"), std::string::npos);
}

}  // namespace
}  // namespace capture_test
