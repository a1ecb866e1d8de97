// The recording commands end to end: the command driver (real window shell, real dispatcher)
// starts the real helper on the test session's PulseAudio, with a tone in the microphone source
// and another in the default sink, polls its live audio, stops, finalizes, lists and
// acknowledges; and the same commands when the helper crashes or the program is killed.

#include <sys/stat.h>

#include "driver_session.hpp"

namespace meeting_e2e {
namespace {

constexpr const char* CHAT = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
constexpr const char* RECORDING = "0b6a8e2c-1f0e-4c3b-9a55-0e3f7a1d2c4b";
constexpr const char* OTHER = "1c7b9f3d-2a1f-4d4c-8b66-1f4a8b2e3d5c";

class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(capture_test::run({"/usr/bin/pactl", "info"}).status, 0)
        << "PulseAudio is not running: use scripts/test-session.sh";
  }
  void SetUp() override { warm_registry(home, layout); }

  fs::path wav(const char* recording) const {
    return sessions_folder(home) / CHAT / (std::string("record_native_") + recording + ".wav");
  }
  fs::path parts(const char* recording) const {
    return sessions_folder(home) / CHAT / (std::string(".record_native_") + recording + ".wav.native.parts");
  }

  Layout layout;
  UserFolders home;
};

std::vector<std::uint8_t> decode_base64(const std::string& text) {
  static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto at = ALPHABET.find(c);
    if (at == std::string::npos) throw std::runtime_error("not Base64");
    buffer = (buffer << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

TEST_F(Recording, StartPollStopFinalizeListAcknowledge) {
  TonePlayer microphone("tovrane_mic", 440);
  TonePlayer speakers("tovrane_speakers", 1000);

  json calls = json::array({start_call(CHAT, RECORDING, true),
                            // A second start while the first records, even of another id.
                            start_call(CHAT, OTHER, true),
                            json::array({"acknowledge_native_meeting_recording", ids(CHAT, RECORDING)}),
                            poll_call(OTHER)});
  for (int i = 0; i < 30; ++i) {
    calls.push_back(poll_call(RECORDING));
    calls.push_back(sleep_call(100));
  }
  calls.push_back(json::array({"stop_native_meeting_recording", {{"recordingId", RECORDING}}}));
  calls.push_back(json::array({"finalize_native_meeting_recording", ids(CHAT, RECORDING)}));
  calls.push_back(start_call(CHAT, RECORDING, false));  // its WAV file exists now
  calls.push_back(json::array({"list_native_meeting_recordings", {{"userId", "u1"}}}));
  calls.push_back(json::array({"acknowledge_native_meeting_recording", ids(CHAT, RECORDING)}));
  calls.push_back(json::array({"list_native_meeting_recordings", {{"userId", "u1"}}}));
  DriverSession run(layout, home, calls, {});

  const json started = run.answer("start_native_meeting_recording");
  ASSERT_EQ(started.value("resolved", json("missing")), nullptr) << started.dump() << run.stderr_text();
  const json second = run.answer("start_native_meeting_recording");
  EXPECT_EQ(second.dump(),
            R"({"name":"start_native_meeting_recording","rejected":{"cause":"internal",)"
            R"("message":"A native recording still owns its process","name":"NativeRecordingError"}})");
  EXPECT_EQ(
      run.answer("acknowledge_native_meeting_recording").dump(),
      R"({"name":"acknowledge_native_meeting_recording","rejected":"Recording still has an active capture owner"})");
  EXPECT_EQ(run.answer("poll_native_meeting_recording").dump(),
            R"({"name":"poll_native_meeting_recording","rejected":{"cause":"native_ipc",)"
            R"("message":"Recording is not active","name":"NativeRecordingError"}})");

  std::size_t packets = 0;
  std::optional<std::uint64_t> next_pts;
  std::size_t discontinuities = 0;
  for (int i = 0; i < 30; ++i) {
    const json polled = run.answer("poll_native_meeting_recording");
    ASSERT_TRUE(polled.contains("resolved")) << polled.dump();
    const json& batch = polled["resolved"];
    ASSERT_EQ(batch.size(), 3u) << batch.dump();
    EXPECT_EQ(batch["unavailable"], false);
    EXPECT_EQ(batch["liveFailure"], nullptr);
    for (const json& packet : batch["packets"]) {
      ASSERT_EQ(packet.size(), 4u);
      const auto pcm = decode_base64(packet["pcm"].get<std::string>());
      ASSERT_EQ(pcm.size() % 2, 0u);
      const std::uint64_t pts = packet["ptsNs"].get<std::uint64_t>();
      if (next_pts && pts != *next_pts) ++discontinuities;
      next_pts = pts + pcm.size() / 2 * 62'500;
      EXPECT_EQ(packet["microphone"], batch["packets"][0]["microphone"]);
      EXPECT_EQ(packet["system"], batch["packets"][0]["system"]);
      ++packets;
    }
  }
  EXPECT_GT(packets, 10u);
  EXPECT_EQ(discontinuities, 0u);

  const json stopped = run.answer("stop_native_meeting_recording");
  ASSERT_TRUE(stopped.contains("resolved")) << stopped.dump();
  EXPECT_EQ(stopped["resolved"]["gaps"]["count"], 0) << stopped.dump();
  EXPECT_EQ(stopped["resolved"]["nativeDiagnostics"]["terminal"]["reason"], "requested") << stopped.dump();

  const json finalized = run.answer("finalize_native_meeting_recording");
  ASSERT_TRUE(finalized.contains("resolved")) << finalized.dump();
  EXPECT_EQ(finalized["resolved"]["blobPath"], fs::canonical(wav(RECORDING)).string());
  EXPECT_EQ(finalized["resolved"]["partial"], false);
  EXPECT_EQ(fs::status(wav(RECORDING)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const capture_test::Wav audio = capture_test::read_wav(wav(RECORDING));
  EXPECT_GT(audio.samples.size(), 48'000u * 2);
  EXPECT_GT(capture_test::tone_share(audio.samples, audio.rate, 440), 0.02);
  EXPECT_GT(capture_test::tone_share(audio.samples, audio.rate, 1000), 0.02);
  EXPECT_LT(capture_test::tone_share(audio.samples, audio.rate, 700), 0.01);

  EXPECT_EQ(run.answer("start_native_meeting_recording").dump(),
            R"({"name":"start_native_meeting_recording","rejected":{"cause":"archive_io",)"
            R"("message":"Recording already has an archive","name":"NativeRecordingError"}})");

  // The refused second start had written its recovery manifest already: it is listed too, without
  // audio, since no helper ever recorded it.
  const json listed = run.answer("list_native_meeting_recordings");
  ASSERT_TRUE(listed.contains("resolved")) << listed.dump();
  ASSERT_EQ(listed["resolved"]["pending"].size(), 2u) << listed.dump();
  for (const json& entry : listed["resolved"]["pending"]) {
    EXPECT_EQ(entry["status"], "failed");
    EXPECT_EQ(entry["errorCode"], "app_restarted");
    EXPECT_EQ(entry["title"], "standup");
    if (entry["recordingId"] == RECORDING) {
      EXPECT_EQ(entry["hasAudio"], true);
      EXPECT_GT(entry["durationSeconds"].get<double>(), 2.0);
    } else {
      EXPECT_EQ(entry["recordingId"], OTHER);
      EXPECT_EQ(entry["hasAudio"], false);
      EXPECT_FALSE(entry.contains("durationSeconds"));
    }
  }
  EXPECT_EQ(listed["resolved"]["acceptedIds"], json::array());

  EXPECT_EQ(run.answer("acknowledge_native_meeting_recording").dump(),
            R"({"name":"acknowledge_native_meeting_recording","resolved":null})");
  const json after = run.answer("list_native_meeting_recordings");
  ASSERT_EQ(after["resolved"]["pending"].size(), 1u) << after.dump();
  EXPECT_EQ(after["resolved"]["pending"][0]["recordingId"], OTHER);
  EXPECT_EQ(after["resolved"]["acceptedIds"], json::array({RECORDING}));
  EXPECT_EQ(run.finish(), 0) << run.stderr_text();
}

TEST_F(Recording, HelperCrashIsTheRecordingsFailure) {
  TonePlayer microphone("tovrane_mic", 440);
  // The page goes on each time the test lets it (a flag file appears): it polls once the archive
  // holds sealed fragments, and again once the program has handled the helper's death.
  TempDir flags;
  const json calls =
      json::array({start_call(CHAT, RECORDING, false), wait_for_file_call(flags.path() / "recorded"),
                   poll_call(RECORDING), wait_for_file_call(flags.path() / "crashed"), poll_call(RECORDING),
                   json::array({"finalize_native_meeting_recording", ids(CHAT, RECORDING)})});
  DriverSession run(layout, home, calls, {});
  ASSERT_TRUE(run.answer("start_native_meeting_recording").contains("resolved"))
      << run.answer("start_native_meeting_recording").dump() << "\n"
      << run.stderr_text();
  ASSERT_TRUE(wait_for_sealed_fragment(parts(RECORDING), 60s)) << run.stderr_text();
  std::ofstream(flags.path() / "recorded").close();
  ASSERT_TRUE(run.answer("poll_native_meeting_recording").contains("resolved"));

  // The test's own program started this helper: crash it while it records. The page's poll
  // does not wait for the helper's reply, so the crash may cut that reply short: it is the crash
  // that is reported either way.
  const auto helpers = helper_children(run.pid());
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(::kill(helpers[0], SIGSEGV), 0);

  // The failure record the program leaves in the archive, written once the exit was handled
  // (made, then written: read once it is whole).
  const fs::path record = parts(RECORDING) / ("host-failure-" + std::to_string(helpers[0]) + ".json");
  test_support::wait_until([&] { return json::accept(slurp(record)); });
  ASSERT_TRUE(fs::exists(record));
  const json written = json::parse(slurp(record));
  EXPECT_EQ(written["kind"], "worker_exit");
  std::ofstream(flags.path() / "crashed").close();

  const json polled = run.answer("poll_native_meeting_recording");
  ASSERT_TRUE(polled.contains("rejected")) << polled.dump();
  const json& error = polled["rejected"];
  EXPECT_EQ(error["cause"], "audio_processing") << error.dump();
  EXPECT_EQ(error["failureKind"], "worker_exit");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Media process exited signal: 11 (SIGSEGV)"))
      << error.dump();
  EXPECT_EQ(error["name"], "NativeRecordingError");
  EXPECT_TRUE(error.contains("gaps"));
  // The keys as the page receives them: sorted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : error.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  const json finalized = run.answer("finalize_native_meeting_recording");
  ASSERT_TRUE(finalized.contains("resolved")) << finalized.dump();
  EXPECT_EQ(finalized["resolved"]["partial"], true);
  EXPECT_EQ(run.finish(), 0);
}

TEST_F(Recording, DiscardLeavesTheReceiptOnly) {
  const json calls =
      json::array({start_call(CHAT, RECORDING, false), sleep_call(1000),
                   json::array({"stop_native_meeting_recording", {{"recordingId", RECORDING}}}),
                   json::array({"discard_native_meeting_recording", ids(CHAT, RECORDING)}),
                   json::array({"discard_native_meeting_recording", ids(CHAT, OTHER)}),
                   json::array({"list_native_meeting_recordings", {{"userId", "u1"}}})});
  DriverSession run(layout, home, calls, {});
  ASSERT_TRUE(run.answer("start_native_meeting_recording").contains("resolved"))
      << run.answer("start_native_meeting_recording").dump() << "\n"
      << run.stderr_text();
  ASSERT_TRUE(run.answer("stop_native_meeting_recording").contains("resolved"));
  EXPECT_EQ(run.answer("discard_native_meeting_recording").value("resolved", json("missing")), nullptr);
  EXPECT_EQ(run.answer("discard_native_meeting_recording").value("resolved", json("missing")), nullptr);
  // Still pending until the page acknowledges it, but as a recording whose audio is gone, not
  // as audio that could not be read.
  const json listed = run.answer("list_native_meeting_recordings");
  ASSERT_EQ(listed["resolved"]["pending"].size(), 1u) << listed.dump();
  const json& entry = listed["resolved"]["pending"][0];
  EXPECT_EQ(entry["recordingId"], RECORDING) << listed.dump();
  EXPECT_EQ(entry["hasAudio"], false) << listed.dump();
  EXPECT_EQ(entry["errorCode"], "app_restarted") << listed.dump();
  EXPECT_EQ(listed["resolved"]["acceptedIds"], json::array()) << listed.dump();
  EXPECT_EQ(run.finish(), 0);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(parts(RECORDING))) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"discarded", "owner.lock"}));
  EXPECT_EQ(fs::file_size(parts(RECORDING) / "discarded"), 0u);
  EXPECT_FALSE(fs::exists(parts(OTHER)));
  EXPECT_FALSE(fs::exists(wav(RECORDING)));
}

TEST_F(Recording, KilledProgramLeavesASealedRecordingToRecover) {
  TonePlayer microphone("tovrane_mic", 440);
  pid_t helper = 0;
  {
    DriverSession run(layout, home, json::array({start_call(CHAT, RECORDING, false), sleep_call(60000)}), {});
    ASSERT_TRUE(run.answer("start_native_meeting_recording").contains("resolved"))
        << run.answer("start_native_meeting_recording").dump() << "\n"
        << run.stderr_text();
    const auto helpers = helper_children(run.pid());
    ASSERT_EQ(helpers.size(), 1u);
    helper = helpers[0];
    ASSERT_TRUE(wait_for_sealed_fragment(parts(RECORDING), 60s)) << run.stderr_text();
    run.kill(SIGKILL);
    run.wait(10s);
  }
  // The helper notices its owner is gone and ends the recording by itself.
  ASSERT_TRUE(wait_gone(helper, 10s));
  const json terminal = json::parse(slurp(parts(RECORDING) / "terminal.json"));
  EXPECT_EQ(terminal["reason"], "owner_disconnected");
  for (const auto& entry : fs::directory_iterator(parts(RECORDING))) {
    EXPECT_EQ(entry.path().filename().string().find(".open"), std::string::npos) << entry.path();
  }

  DriverSession next(layout, home,
                     json::array({json::array({"list_native_meeting_recordings", {{"userId", "u1"}}}),
                                  json::array({"finalize_native_meeting_recording", ids(CHAT, RECORDING)}),
                                  json::array({"acknowledge_native_meeting_recording", ids(CHAT, RECORDING)}),
                                  json::array({"list_native_meeting_recordings", {{"userId", "u1"}}})}),
                     {});
  const json listed = next.answer("list_native_meeting_recordings");
  ASSERT_EQ(listed["resolved"]["pending"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["resolved"]["pending"][0]["errorCode"], "app_restarted");
  EXPECT_EQ(listed["resolved"]["pending"][0]["hasAudio"], true);
  const json finalized = next.answer("finalize_native_meeting_recording");
  ASSERT_TRUE(finalized.contains("resolved")) << finalized.dump();
  EXPECT_EQ(finalized["resolved"]["partial"], false);
  EXPECT_EQ(next.answer("acknowledge_native_meeting_recording").value("resolved", json("missing")), nullptr);
  const json after = next.answer("list_native_meeting_recordings");
  EXPECT_EQ(after["resolved"]["acceptedIds"], json::array({RECORDING})) << after.dump();
  EXPECT_EQ(next.finish(), 0);
}

// A helper that answers its first status line with garbage never starts recording: the start
// rejects with the supervisor's failure, its start-up trace and the note that the registry was
// cold, once the helper has been stopped (it ignores the stop and is killed after 4 s).
TEST(RecordingStart, HelperThatNeverStartsGivesItsFailureWithTheColdRegistryNote) {
  Layout layout(fs::path(FAKE_MEETING_MEDIA));
  UserFolders home;  // empty cache: no registry
  DriverSession run(layout, home, json::array({start_call(CHAT, RECORDING, false), poll_call(RECORDING)}), {},
                    {{"FAKE_MEDIA_SCENARIO", "garbage"}});
  const json started = run.answer("start_native_meeting_recording");
  ASSERT_TRUE(started.contains("rejected")) << started.dump() << run.stderr_text();
  const json& error = started["rejected"];
  EXPECT_EQ(error["cause"], "native_ipc") << error.dump();
  EXPECT_EQ(error["failureKind"], "invalid_reply");
  EXPECT_EQ(error["message"], "Invalid media response");
  EXPECT_EQ(error["gaps"].dump(), R"({"count":0,"longestGapMs":0,"totalLostMs":0})");
  EXPECT_TRUE(error.contains("nativeDiagnostics"));
  std::vector<std::string> stages;
  for (const json& stage : error["startup"]["stages"]) stages.push_back(stage["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"worker_started", "archive_created"})) << error.dump();
  ASSERT_TRUE(error["startup"].contains("warnings")) << error.dump();
  EXPECT_EQ(error["startup"]["warnings"].back(), "registry_cold");
  std::vector<std::string> keys;
  for (const auto& [key, value] : error.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cause", "failureKind", "gaps", "message", "name",
                                            "nativeDiagnostics", "startup"}));
  // The failed run is the slot's record now; its poll gives the same failure.
  const json polled = run.answer("poll_native_meeting_recording");
  EXPECT_EQ(polled["rejected"]["failureKind"], "invalid_reply") << polled.dump();
  EXPECT_EQ(run.finish(), 0);
}

// Without a PulseAudio server this machine grants no microphone: the start is refused before
// anything is written or launched.
TEST(RecordingStart, WithoutASoundServerThePermissionIsRefused) {
  Layout layout;
  UserFolders home;
  DriverSession run(layout, home, json::array({start_call(CHAT, RECORDING, true)}), {},
                    {{"PULSE_SERVER", "unix:/nonexistent/tovrane-no-pulse"}});
  EXPECT_EQ(run.answer("start_native_meeting_recording").dump(),
            R"({"name":"start_native_meeting_recording","rejected":{"cause":"permission",)"
            R"("message":"Microphone permission is required","name":"NativeRecordingError"}})");
  EXPECT_EQ(run.finish(), 0);
  EXPECT_FALSE(fs::exists(sessions_folder(home)));
}

}  // namespace
}  // namespace meeting_e2e
