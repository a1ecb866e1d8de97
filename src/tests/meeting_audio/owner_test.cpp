// The active-recording slot and the owner epoch with the scripted stand-in helper: a claim
// refused after a retire, the slot's helper stopped by a retire or by the exit clean-up (and
// only for its own epoch), and what poll and stop answer before and after the helper exits.

#include <gtest/gtest.h>

#include <thread>

#include "meeting_audio_commands/active_recording.hpp"
#include "meeting_audio_commands/recording_commands.hpp"
#include "common/scope_exit.hpp"
#include "support.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using media_host_test::TempDir;
namespace fs = std::filesystem;
namespace mac = meeting_audio_commands;

constexpr const char* RECORDING = "0b6a8e2c-1f0e-4c3b-9a55-0e3f7a1d2c4b";

struct Claim {
  TempDir root;
  fs::path parts = root.path() / ".record_native_x.wav.native.parts";
  std::expected<mac::Spawned, meeting_audio::AudioError> claim(std::uint64_t epoch,
                                                               const std::string& scenario) {
    auto prepared = media_host_test::fake_command(root.path(), scenario);
    prepared.command.args = {"--record", parts.string()};
    return mac::spawn_owner(epoch, RECORDING, std::move(prepared.command), parts, prepared.registry);
  }
};

bool exits_within(mac::host::Session& session, std::chrono::milliseconds limit) {
  return test_support::wait_until([&] { return session.snapshot().exited; }, limit);
}

// Whatever a test left in the slot has exited before the next one claims it.
class Owner : public ::testing::Test {
 protected:
  void TearDown() override { mac::shutdown_owner(false, 0, 6s); }
};

TEST_F(Owner, AClaimFromARetiredEpochIsRefused) {
  Claim c;
  const std::uint64_t epoch = mac::current_owner_epoch();
  mac::retire_recording_owner();
  auto claimed = c.claim(epoch, "good");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(
      claimed.error().to_value().dump(),
      R"({"cause":"native_ipc","message":"Recording owner was destroyed","name":"NativeRecordingError"})");
  EXPECT_FALSE(fs::exists(c.parts));
}

TEST_F(Owner, RetireStopsTheRecordingOfItsEpochOnly) {
  Claim c;
  auto claimed = c.claim(mac::current_owner_epoch(), "good");
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_FALSE(claimed->registry_existed);
  ASSERT_TRUE(claimed->session->wait_started());

  // The exit clean-up of another epoch leaves it alone; a retire of its own stops it.
  mac::shutdown_owner(true, mac::current_owner_epoch() + 7, 1s);
  EXPECT_FALSE(claimed->session->snapshot().exited);
  mac::retire_recording_owner();
  ASSERT_TRUE(exits_within(*claimed->session, 6s));
  EXPECT_EQ(claimed->session->snapshot().reason, "requested");
  EXPECT_FALSE(claimed->session->snapshot().failure.has_value());

  // The exited recording stays in the slot: poll says it stopped, stop answers its result again.
  auto polled = mac::poll_recording(RECORDING);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, "Recording has stopped");
  EXPECT_EQ(polled.error().cause, meeting_audio::AudioCause::native_ipc);
  for (int i = 0; i < 2; ++i) {
    auto stopped = mac::stop_recording(RECORDING);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ((*stopped)["gaps"].dump(), R"({"count":0,"totalLostMs":0,"longestGapMs":0})");
    EXPECT_EQ((*stopped)["nativeDiagnostics"]["terminal"]["reason"], "requested");
  }
}

TEST_F(Owner, ExitCleanUpStopsAnyEpochAndReturnsOnceTheHelperIsGone) {
  Claim c;
  auto claimed = c.claim(mac::current_owner_epoch(), "good");
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(claimed->session->wait_started());
  mac::retire_recording_owner();  // the recording now belongs to an old epoch
  mac::shutdown_owner(false, 0, 5s);
  EXPECT_TRUE(claimed->session->snapshot().exited);
}

TEST_F(Owner, ExitCleanUpNeverKillsAndReturnsAtItsTimeLimit) {
  // The supervisor's forced stop, shortened from 4 s, comes after the clean-up's time limit.
  const auto deadlines = meeting_media_host::deadlines();
  auto shortened = deadlines;
  shortened.forced_stop = 1500ms;
  meeting_media_host::testing::set_deadlines(shortened);
  const sys::ScopeExit restore([deadlines] { meeting_media_host::testing::set_deadlines(deadlines); });
  Claim c;
  auto claimed = c.claim(mac::current_owner_epoch(), "ignore_stop");
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(claimed->session->wait_started());
  mac::shutdown_owner(false, 0, 500ms);
  EXPECT_FALSE(claimed->session->snapshot().exited);
  // The supervisor's own forced stop ends it later, with its failure.
  ASSERT_TRUE(exits_within(*claimed->session, 8s));
  EXPECT_EQ(claimed->session->snapshot().failure->kind, "shutdown_timeout");
  auto polled = mac::poll_recording(RECORDING);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().failureKind, "shutdown_timeout");
}

TEST_F(Owner, ARetireDuringStartUpStopsTheNewHelperAndFailsTheStart) {
  const auto deadlines = meeting_media_host::deadlines();
  auto shortened = deadlines;
  shortened.forced_stop = 1000ms;
  meeting_media_host::testing::set_deadlines(shortened);
  const sys::ScopeExit restore([deadlines] { meeting_media_host::testing::set_deadlines(deadlines); });

  TempDir root;
  const char* chat = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  const nlohmann::json recovery = {{"chatId", chat},
                                   {"recordingId", RECORDING},
                                   {"storageKind", "native"},
                                   {"userId", "u1"},
                                   {"version", 1}};
  const mac::StartRequest request{chat, RECORDING, false, &recovery};
  const fs::path wav = root.path() / (std::string("record_native_") + RECORDING + ".wav");
  const std::uint64_t epoch = mac::current_owner_epoch();
  // The page reloads while the start waits for its helper: once the slot holds this start's
  // session (an earlier test's may still be there).
  const auto earlier = mac::active(RECORDING).value_or(nullptr);
  std::thread page_reload([earlier] {
    test_support::wait_until(
        [&] {
          const auto now_active = mac::active(RECORDING).value_or(nullptr);
          return now_active && now_active != earlier;
        },
        30s);
    mac::retire_recording_owner();
  });
  auto started =
      mac::start_prepared(request, epoch, wav, media_host_test::fake_command(root.path(), "never_starts"));
  page_reload.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error().to_value().dump(),
      R"({"cause":"native_ipc","message":"Recording owner was destroyed during startup","name":"NativeRecordingError"})");
  // The manifest was written before the helper started and stays.
  EXPECT_TRUE(fs::exists(root.path() / (std::string(".record_native_") + RECORDING + ".recovery.json")));
  auto session = mac::active(RECORDING);
  ASSERT_TRUE(session && *session);
  EXPECT_TRUE(exits_within(**session, 6s));
}

TEST_F(Owner, LivePollsCarryTheLevelsOnEveryPacket) {
  Claim c;
  auto claimed = c.claim(mac::current_owner_epoch(), "good");
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(claimed->session->wait_started());
  std::size_t packets = 0;
  for (int i = 0; i < 50 && packets == 0; ++i) {
    auto polled = mac::poll_recording(RECORDING);
    ASSERT_TRUE(polled) << polled.error().message;
    EXPECT_EQ((*polled)["unavailable"], false);
    for (const auto& packet : (*polled)["packets"]) {
      EXPECT_EQ(packet["microphone"], (*polled)["packets"][0]["microphone"]);
      EXPECT_TRUE(packet["pcm"].is_string());
      ++packets;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(packets, 0u);
  auto stopped = mac::stop_recording(RECORDING);
  ASSERT_TRUE(stopped) << stopped.error().message;
}

}  // namespace
