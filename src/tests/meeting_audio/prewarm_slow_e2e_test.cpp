// The media registry pre-warm with its real wait: nothing is decided before 10 s have passed
// since the program's setup, then a missing registry is built.

#include "driver_session.hpp"

namespace meeting_e2e {
namespace {

class Prewarm : public ::testing::Test {
 protected:
  Layout layout;
  UserFolders home;  // an empty cache folder
};

TEST_F(Prewarm, WaitsItsRealTenSecondsFirst) {
  const auto started = std::chrono::steady_clock::now();
  DriverSession run(layout, home, json::array({sleep_call(150000)}), {"--prewarm", "10000"});
  const auto line = run.console_line(PREWARM_PREFIX, 160s);
  ASSERT_TRUE(line) << run.stderr_text();
  EXPECT_TRUE(built_line(*line)) << *line;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  run.kill(SIGTERM);
  run.wait(10s);
}

}  // namespace
}  // namespace meeting_e2e
