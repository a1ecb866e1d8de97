// The real helper from the packaged runtime, recording the test session's PulseAudio: start,
// three seconds of polls with contiguous live audio, an orderly stop, and an archive that
// inspects clean.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting_media_host/session.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "meeting_media_host/utility.hpp"

namespace meeting_media_host {
namespace {

using namespace std::chrono_literals;

TEST(MediaHostRealHelper, RecordsPollsStopsAndInspectsClean) {
  // The start's and the stop's deadlines (the helper's watchdog and this supervisor's) lengthened:
  // on a busy machine the real helper may take longer than them to start, and no case here waits
  // to see them end a recording.
  const test_support::ScopedEnv patient("TOVRANE_TEST_TIMERS",
                                        "media_watchdog_start=120000,media_watchdog_stop=60000");
  testing::set_startup_deadline(120s);
  media_host_test::TempDir dir;
  auto prepared = meeting_audio_commands::media_launch(media_host_test::real_runtime(), dir.path() / "cache");
  ASSERT_TRUE(prepared) << prepared.error();
  const auto parts = dir.path() / ".record_native_x.wav.native.parts";
  auto command = prepared->command;
  command.args = {"--record", parts.string()};
  auto session = Session::spawn_command(std::move(command), parts);
  ASSERT_TRUE(session) << session.error();
  auto started = session->wait_started();
  ASSERT_TRUE(started) << started.error().message;

  std::vector<Packet> packets;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    auto [snap, got] = session->poll();
    ASSERT_FALSE(snap.failure) << snap.failure->message;
    packets.insert(packets.end(), got.begin(), got.end());
    std::this_thread::sleep_for(100ms);
  }
  auto stopped = session->stop();
  ASSERT_TRUE(stopped) << stopped.error().message;
  const Snapshot& s = stopped->first;
  EXPECT_FALSE(s.failure) << s.failure->message;
  EXPECT_EQ(s.reason, "requested");
  EXPECT_FALSE(s.live_failure) << *s.live_failure;
  packets.insert(packets.end(), stopped->second.begin(), stopped->second.end());
  ASSERT_GT(packets.size(), 10u);
  for (std::size_t i = 1; i < packets.size(); ++i)
    ASSERT_EQ(packets[i].pts_ns, packets[i - 1].pts_ns + packets[i - 1].pcm.size() / 2 * 62500) << i;
  ASSERT_TRUE(s.diagnostics);
  ASSERT_TRUE(s.diagnostics->terminal) << to_text(*s.diagnostics);
  EXPECT_EQ(s.diagnostics->terminal->reason, "requested");
  EXPECT_TRUE(s.diagnostics->tracks);

  auto inspect = prepared->command;
  inspect.args = {"--inspect", parts.string()};
  auto out = utility::run(std::move(inspect), 30s);
  ASSERT_TRUE(out) << out.error();
  auto summary = nlohmann::json::parse(*out);
  EXPECT_EQ(summary["unsealedFragments"], 0);
  EXPECT_GT(summary["frames"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace meeting_media_host
