// Quitting the real program while it records: its page starts a recording, SIGTERM starts the
// quit handshake, and the exit clean-up stops the helper, which seals its archive and exits;
// the next start of the program lists the recording as one to recover, with all its audio.

#include <fmt/format.h>

#include "driver_session.hpp"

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
  Home home;
  home.warm(layout);
  TempDir run_dir;
  fs::permissions(run_dir.path(), fs::perms::owner_all);
  std::ofstream(run_dir.path() / "control.json") << json{{"pageScript", recording_page()}}.dump();
  auto env = home.env();
  env["XDG_RUNTIME_DIR"] = run_dir.path().string();
  env["TOVRANE_STANDIN_CONTROL"] = (run_dir.path() / "control.json").string();
  env["TOVRANE_STANDIN_LOG"] = (run_dir.path() / "requests.log").string();
  env["TOVRANE_TEST_TIMERS"] =
      "watchdog_interval=300,watchdog_restart_delay=200,term_grace=150,http_deadline=20000";
  env["NODEJS_DIST_BASE_URL"] = "http://127.0.0.1:9";
  const auto requested = [&](const std::string& path) {
    return slurp(run_dir.path() / "requests.log").find("\"path\":\"" + path) != std::string::npos;
  };

  TonePlayer microphone("tovrane_mic", 440);
  Child app({(binary_dir() / "src/tovrane").string()}, env);
  test_support::wait_until([&] { return requested("/recording-started") || requested("/recording-failed"); },
                           90s);
  ASSERT_TRUE(requested("/recording-started")) << slurp(run_dir.path() / "requests.log") << app.stderr_text();
  const auto helpers = helper_children(app.pid());
  ASSERT_EQ(helpers.size(), 1u);
  // Quit once the archive holds a sealed fragment: two seconds of audio recorded.
  const fs::path parts =
      home.sessions() / CHAT / (std::string(".record_native_") + RECORDING + ".wav.native.parts");
  ASSERT_TRUE(wait_for_sealed_fragment(parts, 60s)) << app.stderr_text();

  app.kill(SIGTERM);
  std::string out;
  while (auto line = app.read_line(30s)) out += *line + "\n";
  EXPECT_EQ(app.wait(30s), 0) << out << app.stderr_text();
  EXPECT_NE(out.find("📴 Shutting down background services..."), std::string::npos) << out;
  // The clean-up waited for the helper: it was gone when the program ended.
  EXPECT_TRUE(gone(helpers[0]));

  const json terminal = json::parse(slurp(parts / "terminal.json"));
  EXPECT_EQ(terminal["phase"], "stopped");
  EXPECT_EQ(terminal["reason"], "requested");
  for (const auto& entry : fs::directory_iterator(parts)) {
    EXPECT_EQ(entry.path().filename().string().find(".open"), std::string::npos) << entry.path();
  }

  DriverRun next(layout, home,
                 json::array({json::array({"list_native_meeting_recordings", {{"userId", "u1"}}}),
                              json::array({"finalize_native_meeting_recording", ids(CHAT, RECORDING)})}),
                 {}, 60);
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
