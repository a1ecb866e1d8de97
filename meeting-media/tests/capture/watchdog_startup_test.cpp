// The watchdog's deadlines, shortened for the test: a source that never delivers ends the
// recording with status 70 once the start deadline has passed; a hung control loop ends it with
// status 71 once the engine-stall deadline has passed.
#include <gtest/gtest.h>

#include "helper_process.hpp"

namespace capture_test {
namespace {

TEST(CaptureWatchdog, SourceThatNeverDeliversEndsWithStatus70AfterTheStartDeadline) {
  TempDir dir;
  Child helper({helper_path().string(), "--record", (dir.path() / "rec").string()},
               {{"TOVRANE_TEST_MIC_SOURCE", "never"}, {"TOVRANE_TEST_TIMERS", "media_watchdog_start=1500"}});
  auto status = helper.wait(60s);
  ASSERT_EQ(status, 70) << helper.stderr_text();
  const auto err = helper.stderr_to_end(30s);
  const std::string exit_line = "native_watchdog_exit code=70 reason=startup_deadline elapsed_ms=";
  const auto at = err.find(exit_line);
  ASSERT_NE(at, std::string::npos) << err;
  // Never before the deadline (however late a busy machine lets it come).
  EXPECT_GT(std::stoull(err.substr(at + exit_line.size())), 1500u) << err;
  // Nothing was answered: no status line ever left.
  EXPECT_FALSE(helper.read_line(0ms));
}

// A control loop that stops turning after the first frames (the rest of the process runs on).
TEST(CaptureWatchdog, HungControlLoopEndsWithStatus71) {
  TempDir dir;
  Child helper({helper_path().string(), "--record", (dir.path() / "rec").string()},
               {{"TOVRANE_TEST_MIC_SOURCE", "ramp"},
                {"TOVRANE_TEST_LOOP_HANG_MS", "600000"},
                {"TOVRANE_TEST_TIMERS", std::string(PATIENT_MEDIA_TIMERS) + ",media_watchdog_stall=1500"}});
  auto status = helper.wait(60s);
  ASSERT_EQ(status, 71) << helper.stderr_text();
  const auto err = helper.stderr_to_end(30s);
  EXPECT_NE(err.find("native_watchdog_exit code=71 reason=engine_stall elapsed_ms="), std::string::npos)
      << err;
  // Sealed fragments written before the hang stay recoverable.
  auto inspected = run({helper_path().string(), "--inspect", (dir.path() / "rec").string()});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
}

}  // namespace
}  // namespace capture_test
