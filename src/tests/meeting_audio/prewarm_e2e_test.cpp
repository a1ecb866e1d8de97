// The media registry pre-warm as the program's setup starts it (through the command driver,
// its wait shortened): it builds a missing registry once, skips an existing one, and stays away
// while a recording runs. prewarm_slow_test.cpp keeps the real 10 s wait.

#include "driver_session.hpp"

namespace meeting_e2e {
namespace {

constexpr const char* CHAT = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
constexpr const char* RECORDING = "0b6a8e2c-1f0e-4c3b-9a55-0e3f7a1d2c4b";

class Prewarm : public ::testing::Test {
 protected:
  Layout layout;
  UserFolders home;  // an empty cache folder
};

TEST_F(Prewarm, BuildsAMissingRegistryOnceThenSkipsIt) {
  ASSERT_FALSE(fs::exists(registry_file(home, layout)));
  {
    DriverSession run(layout, home, json::array({sleep_call(120000)}), {"--prewarm", "100"});
    const auto line = run.console_line(PREWARM_PREFIX, 130s);
    ASSERT_TRUE(line) << run.stderr_text();
    EXPECT_TRUE(built_line(*line)) << *line;
    run.kill(SIGTERM);
    run.wait(10s);
  }
  EXPECT_TRUE(fs::is_regular_file(registry_file(home, layout)));
  {
    DriverSession run(layout, home, json::array({sleep_call(120000)}), {"--prewarm", "100"});
    const auto line = run.console_line(PREWARM_PREFIX, 30s);
    ASSERT_TRUE(line) << run.stderr_text();
    EXPECT_EQ(*line, std::string(PREWARM_PREFIX) + "skipped: registry already built");
    run.kill(SIGTERM);
    run.wait(10s);
  }
}

TEST_F(Prewarm, StaysAwayWhileARecordingRuns) {
  warm_registry(home, layout);
  const fs::path go = home.home() / "prewarm-now";
  DriverSession run(layout, home, json::array({start_call(CHAT, RECORDING, false), sleep_call(120000)}),
                    {"--prewarm-when", go.string()});
  ASSERT_TRUE(run.answer("start_native_meeting_recording").contains("resolved"))
      << run.answer("start_native_meeting_recording").dump() << "\n"
      << run.stderr_text();
  // The pre-warm decides once the recording has started and the registry has gone missing:
  // still nothing is built beside the recording.
  fs::remove(registry_file(home, layout));
  std::ofstream(go) << "";
  const auto line = run.console_line(PREWARM_PREFIX, 60s);
  ASSERT_TRUE(line) << run.stderr_text();
  EXPECT_EQ(*line, std::string(PREWARM_PREFIX) + "skipped: a recording is active");
  run.kill(SIGTERM);
  run.wait(10s);
}

}  // namespace
}  // namespace meeting_e2e
