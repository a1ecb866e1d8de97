// The session's real deadlines, once each: a helper that never delivers audio meets the 12 s
// start deadline, and one that ignores "stop" is killed 4 s after the stop was seen.
#include <gtest/gtest.h>

#include "meeting_media_host/session.hpp"
#include "support.hpp"

namespace meeting_media_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Session spawn(const fs::path& root, const std::string& scenario) {
  auto prepared = media_host_test::fake_command(root, scenario);
  prepared.command.args = {"--record", (root / "parts").string()};
  auto session = Session::spawn_command(std::move(prepared.command), root / "parts");
  if (!session) throw std::runtime_error(session.error());
  return std::move(*session);
}

TEST(MediaHostSessionRealTime, StartDeadlineIsTwelveSeconds) {
  media_host_test::TempDir dir;
  const auto begin = Clock::now();
  auto session = spawn(dir.path(), "never_starts");
  auto started = session.wait_started();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, "startup_timeout");
  EXPECT_GE(Clock::now() - begin, 12s);
  auto stopped = session.stop();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->first.failure->kind, "startup_timeout");
  EXPECT_FALSE(media_host_test::process_running(static_cast<int>(*stopped->first.pid)));
}

TEST(MediaHostSessionRealTime, ForcedTerminationFourSecondsAfterStop) {
  media_host_test::TempDir dir;
  auto session = spawn(dir.path(), "ignore_stop");
  ASSERT_TRUE(session.wait_started());
  const auto begin = Clock::now();
  auto stopped = session.stop();  // waits at most 5 s
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_GE(Clock::now() - begin, 4s);
  ASSERT_TRUE(stopped->first.failure);
  EXPECT_EQ(stopped->first.failure->kind, "shutdown_timeout");
  EXPECT_FALSE(media_host_test::process_running(static_cast<int>(*stopped->first.pid)));
}

}  // namespace
}  // namespace meeting_media_host
