// Quitting the real program while it records: its page starts a recording, SIGTERM starts the
// quit handshake, and the exit clean-up stops the helper, which seals its archive and exits;
// the next start of the program lists the recording as one to recover, with all its audio.

#include <fmt/format.h>

#include "driver_session.hpp"
#include "support/program_run.hpp"

namespace meeting_e2e {
namespace {

constexpr const char* CHAT = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
constexpr const char* RECORDING = "0b6a8e2c-1f0e-4c3b-9a55-0e3f7a1d2c4b";

fs::path source_dir() {
  return std::getenv("TOVRANE_SOURCE_DIR");
}

// The page confirms the usage flush when asked, and starts one recording once it is shown.
std::string recording_page() {
  const json args = {{"chatId", CHAT},
                     {"recordingId", RECORDING},
                     {"system", false},
                     {"recovery", recovery(CHAT, RECORDING)}};
  return fmt::format(
      "window.__DESKTOP_INTERNALS__.listen('app-exit-requested', function () {{"
      "  window.__DESKTOP_INTERNALS__.invoke('confirm_usage_flush', {{}});"
      "}});"
      "window.__DESKTOP_INTERNALS__.invoke('start_native_meeting_recording', {}).then("
      "  function () {{ fetch('/recording-started', {{method: 'POST'}}); }},"
      "  function (e) {{ fetch('/recording-failed?' + encodeURIComponent(JSON.stringify(e)), {{method: "
      "'POST'}}); }});",
      args.dump());
}

TEST(MeetingQuit, SigtermDuringARecordingSealsItForTheNextStart) {
  ASSERT_EQ(capture_test::run({"/usr/bin/pactl", "info"}).status, 0)
      << "PulseAudio is not running: use scripts/test-session.sh";
  const auto staged =
      fmt::format("bash '{}' '{}' >/dev/null", (source_dir() / "scripts/run.d/stand-in-server.sh").string(),
                  binary_dir().string());
  ASSERT_EQ(std::system(staged.c_str()), 0) << staged;

  Layout layout;
  UserFolders home;
  warm_registry(home, layout);
  const auto home_env = driver_env(home);
  std::vector<std::pair<std::string, std::string>> env(home_env.begin(), home_env.end());
  env.emplace_back(
      "TOVRANE_TEST_TIMERS",
      std::string("watchdog_interval=300,watchdog_restart_delay=200,term_grace=150,http_deadline=20000,") +
          capture_test::PATIENT_MEDIA_TIMERS);

  TonePlayer microphone("tovrane_mic", 440);
  test_support::ProgramRun app(
      {.env = std::move(env), .stand_in = json{{"pageScript", recording_page()}}, .home = home.home()});
  const auto requested = [&](const std::string& path) {
    return slurp(app.requests_path()).find("\"path\":\"" + path) != std::string::npos;
  };
  test_support::wait_until([&] { return requested("/recording-started") || requested("/recording-failed"); },
                           90s);
  ASSERT_TRUE(requested("/recording-started")) << slurp(app.requests_path()) << app.err();
  const auto helpers = helper_children(app.pid());
  ASSERT_EQ(helpers.size(), 1u);
  // Quit once the archive holds a sealed fragment: two seconds of audio recorded.
  const fs::path parts =
      sessions_folder(home) / CHAT / (std::string(".record_native_") + RECORDING + ".wav.native.parts");
  ASSERT_TRUE(wait_for_sealed_fragment(parts, 60s)) << app.err();

  app.signal(SIGTERM);
  const auto status = app.wait_exit(30s);
  const std::string out = app.out();
  ASSERT_TRUE(status) << out << app.err();
  EXPECT_EQ(status->code(), 0) << out << app.err();
  EXPECT_NE(out.find("📴 Shutting down background services..."), std::string::npos) << out;
  // The clean-up waited for the helper: it was gone when the program ended.
  EXPECT_TRUE(gone(helpers[0]));

  const json terminal = json::parse(slurp(parts / "terminal.json"));
  EXPECT_EQ(terminal["phase"], "stopped");
  EXPECT_EQ(terminal["reason"], "requested");
  for (const auto& entry : fs::directory_iterator(parts)) {
    EXPECT_EQ(entry.path().filename().string().find(".open"), std::string::npos) << entry.path();
  }

  DriverSession next(layout, home,
                     json::array({json::array({"list_native_meeting_recordings", {{"userId", "u1"}}}),
                                  json::array({"finalize_native_meeting_recording", ids(CHAT, RECORDING)})}),
                     {});
  const json listed = next.answer("list_native_meeting_recordings");
  ASSERT_EQ(listed["resolved"]["pending"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["resolved"]["pending"][0]["recordingId"], RECORDING);
  EXPECT_EQ(listed["resolved"]["pending"][0]["hasAudio"], true);
  EXPECT_GT(listed["resolved"]["pending"][0]["durationSeconds"].get<double>(), 1.5) << listed.dump();
  const json finalized = next.answer("finalize_native_meeting_recording");
  EXPECT_EQ(finalized["resolved"]["partial"], false) << finalized.dump();
  EXPECT_EQ(next.finish(), 0);
}

}  // namespace
}  // namespace meeting_e2e
