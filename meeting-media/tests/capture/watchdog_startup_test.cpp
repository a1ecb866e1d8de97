// The watchdog's deadlines: a source that never delivers ends the recording with status 70
// about ten seconds after start; a hung control loop ends it with status 71.
#include <gtest/gtest.h>

#include "helper_process.hpp"

namespace capture_test {
namespace {

TEST(CaptureWatchdog, SourceThatNeverDeliversEndsWithStatus70AfterTenSeconds) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  Child helper({helper_path().string(), "--record", (dir.path() / "rec").string()},
               {{"TOVRANE_TEST_MIC_SOURCE", "never"}});
  auto status = helper.wait(20s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(status, 70) << helper.stderr_text();
  EXPECT_GT(took, 9500ms);
  EXPECT_LT(took, 12s);
  const auto err = helper.stderr_to_end(5s);
  const auto at = err.find("native_watchdog_exit code=70 reason=startup_deadline elapsed_ms=");
  ASSERT_NE(at, std::string::npos) << err;
  const auto elapsed = std::stoull(err.substr(
      at + std::string("native_watchdog_exit code=70 reason=startup_deadline elapsed_ms=").size()));
  EXPECT_GT(elapsed, 10000u);
  EXPECT_LT(elapsed, 10200u);
  // Nothing was answered: no status line ever left.
  EXPECT_FALSE(helper.read_line(0ms));
}

}  // namespace
}  // namespace capture_test

namespace capture_test {
namespace {

// A control loop that stops turning after the first frames (the rest of the process runs on)
// is ended with status 71 ten seconds after its last turn.
TEST(CaptureWatchdog, HungControlLoopEndsWithStatus71) {
  TempDir dir;
  Child helper({helper_path().string(), "--record", (dir.path() / "rec").string()},
               {{"TOVRANE_TEST_MIC_SOURCE", "ramp"}, {"TOVRANE_TEST_LOOP_HANG_MS", "60000"}});
  auto status = helper.wait(30s);
  ASSERT_EQ(status, 71) << helper.stderr_text();
  EXPECT_NE(helper.stderr_to_end(5s).find("native_watchdog_exit code=71 reason=engine_stall elapsed_ms="),
            std::string::npos)
      << helper.stderr_text();
  // Sealed fragments written before the hang stay recoverable.
  auto inspected = run({helper_path().string(), "--inspect", (dir.path() / "rec").string()});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
}

}  // namespace
}  // namespace capture_test
