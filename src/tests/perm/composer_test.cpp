// The composer screenshot with stand-in capture tools (shell scripts that play each outcome),
// through the command driver so that the real main window is hidden and shown again, and once
// with the real maim, where xdotool drags the selection.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../commands/driver_support.hpp"
#include "composer_screenshot/composer_screenshot.hpp"
#include "screen_capture/png.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "tests/xvfb_display.hpp"

namespace {

using namespace driver_support;
using namespace std::chrono_literals;

std::vector<std::uint8_t> small_png() {
  screen_capture::RgbaImage image{2, 2, std::vector<std::uint8_t>(16, 200)};
  return screen_capture::encode_png(image).value();
}

// A folder with a stand-in tool whose n-th run does what line n of "modes" says, and logs the
// folder it was told to write into and how many windows of its parent are on screen.
struct FakeTool {
  test_support::TempDir folder{"tovrane-composer"};
  fs::path dir = folder.path();
  FakeTool(const std::vector<std::string>& modes) {
    std::ofstream modes_file(dir / "modes");
    for (const auto& m : modes) modes_file << m << "\n";
    const auto png = small_png();
    std::ofstream(dir / "fixture.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    const std::string d = dir.string();
    std::ofstream(dir / "tool")
        << "#!/bin/sh\n"
        << "dir='" << d << "'\n"
        << R"SH(n=$(cat "$dir/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$dir/count"
for last; do :; done
# Waits (10 s at most) until the page heard an event whose line holds $1.
seen() { i=0; while ! grep -qF "$1" "$dir/events" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; }
shown=$(xdotool search --onlyvisible --pid "$PPID" 2>/dev/null | wc -l)
echo "$(dirname "$last") $shown" >> "$dir/log"
touch "$dir/started-$n"
case "$(sed -n "${n}p" "$dir/modes")" in
  png) cp "$dir/fixture.png" "$last" ;;
  slow-png) sleep 1; cp "$dir/fixture.png" "$last" ;;
  none) exit 1 ;;
  empty) : > "$last" ;;
  five) printf 12345 > "$last" ;;
  png-exit-1) cp "$dir/fixture.png" "$last"; exit 1 ;;
  hang) exec sleep 1000 ;;
  keys) xdotool keydown shift keydown v; seen '"Pressed"'; xdotool keyup v keyup shift; seen '"Released"'; exit 1 ;;
esac
exit 0
)SH";
    fs::permissions(dir / "tool", fs::perms::owner_all);
  }
  fs::path tool() const { return dir / "tool"; }
  // One entry per run: the folder the capture went to, and how many of the caller's windows
  // were on screen meanwhile.
  std::vector<std::pair<std::string, int>> runs() const {
    std::vector<std::pair<std::string, int>> out;
    std::ifstream in(dir / "log");
    std::string folder;
    int shown = 0;
    while (in >> folder >> shown) out.emplace_back(folder, shown);
    return out;
  }
};

json bytes_of(const std::vector<std::uint8_t>& bytes) {
  json out = json::array();
  for (auto b : bytes) out.push_back(b);
  return out;
}

TEST(ComposerScreenshot, EveryOutcomeRestoresTheWindowsAndRemovesTheFolder) {
  // Each capture hides the window; the "none" run after it does not, and sees whether the
  // window came back.
  struct Case {
    const char* mode;
    json expected;
  };
  const std::vector<Case> cases = {
      {"png", {{"resolved", bytes_of(small_png())}}},
      {"none", {{"resolved", nullptr}}},
      {"empty", {{"resolved", nullptr}}},
      {"five", {{"rejected", "Invalid screenshot output"}}},
      {"png-exit-1", {{"rejected", "Invalid screenshot output"}}},
      {"hang", {{"resolved", nullptr}}},
  };
  std::vector<std::string> modes;
  json calls = json::array();
  for (const auto& c : cases) {
    modes.push_back(c.mode);
    modes.push_back("none");
    calls.push_back(json::array({"capture_composer_screenshot", {{"hideTovrane", true}}}));
    calls.push_back(json::array({"capture_composer_screenshot", {{"hideTovrane", false}}}));
  }
  FakeTool fake(modes);
  UserFolders home;
  auto answers = call_all(home, calls, {},
                          {"TOVRANE_TEST_SCREENSHOT_TOOL=" + fake.tool().string(),
                           "TOVRANE_TEST_TIMERS=screenshot_deadline=4000"});
  ASSERT_EQ(answers.size(), calls.size());
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), calls.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mode);
    json answer = answers[2 * i];
    answer.erase("name");
    EXPECT_EQ(answer, cases[i].expected);
    EXPECT_EQ(answers[2 * i + 1].value("resolved", json("?")), nullptr);
    EXPECT_EQ(runs[2 * i].second, 0) << "the window stayed on screen during the capture";
    EXPECT_GE(runs[2 * i + 1].second, 1) << "the window did not come back after the capture";
  }
  for (const auto& [folder, shown] : runs) {
    EXPECT_TRUE(folder.starts_with("/tmp/tovrane-screenshot-")) << folder;
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
}

// The voice-input event reaches the page: the stand-in tool presses the keys while the page
// waits for its capture.
TEST(ComposerScreenshot, ShortcutEventsReachThePageWhileItWaits) {
  FakeTool fake({"keys"});
  const json calls = json::array({
      json::array({"register_voice_input_shortcut", {{"shortcut", "Shift+V"}}}),
      json::array({"capture_composer_screenshot", {{"hideTovrane", false}}}),
      json::array({"unregister_voice_input_shortcut", json::object()}),
  });
  UserFolders home;
  std::string out;
  // The tool holds the keys until the page heard them go down, and ends once it heard them go up.
  auto answers = call_all(home, calls, {"--events-file", (fake.dir / "events").string()},
                          {"TOVRANE_TEST_SCREENSHOT_TOOL=" + fake.tool().string()}, &out);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].value("resolved", json()), "Shift+V");
  std::vector<json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("event", "") == "voice-input-shortcut")
      events.push_back(parsed["payload"]);
  }
  EXPECT_EQ(events, (std::vector<json>{{{"shortcut", "Shift+V"}, {"state", "Pressed"}},
                                       {{"shortcut", "Shift+V"}, {"state", "Released"}}}));
}

// The stand-in tool (and deadline) for one test, put back however the test ends.
struct ToolOverride {
  explicit ToolOverride(const FakeTool& fake) {
    composer_screenshot::testing::set_capture_tool(fake.tool().string());
  }
  ~ToolOverride() {
    composer_screenshot::testing::set_capture_tool("");
    composer_screenshot::testing::set_tool_deadline(0ms);
  }
};

composer_screenshot::WindowShell no_windows() {
  return composer_screenshot::WindowShell{
      [] { return std::vector<std::string>{}; }, [](const std::string&) { return std::optional<bool>(); },
      [](const std::string&) { return false; },  [](const std::string&) { return false; },
      [](const std::string&) { return false; },
  };
}

TEST(ComposerScreenshot, ASecondCallWhileOneRunsGetsNull) {
  FakeTool fake({"slow-png"});
  ToolOverride use(fake);
  const auto shell = no_windows();
  std::expected<composer_screenshot::Capture, std::string> first;
  std::thread running([&] { first = composer_screenshot::capture_composer_screenshot(shell, false); });
  test_support::wait_until([&] { return fs::exists(fake.dir / "started-1"); });
  auto second = composer_screenshot::capture_composer_screenshot(shell, true);
  running.join();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, small_png());
  EXPECT_EQ(fake.runs().size(), 1u);
  EXPECT_FALSE(composer_screenshot::capturing.load());
}

TEST(ComposerScreenshot, AHungToolIsEndedAndTheNextCaptureCanStart) {
  FakeTool fake({"hang", "png"});
  ToolOverride use(fake);
  composer_screenshot::testing::set_tool_deadline(500ms);
  const auto shell = no_windows();
  auto hung = composer_screenshot::capture_composer_screenshot(shell, true);
  ASSERT_TRUE(hung);
  EXPECT_FALSE(hung->has_value());
  EXPECT_FALSE(composer_screenshot::capturing.load());
  // On a busy machine the hung run can be ended before its shell has counted itself: the next
  // run is the second all the same.
  std::ofstream(fake.dir / "count") << "1\n";
  // The next one has all the time it needs.
  composer_screenshot::testing::set_tool_deadline(0ms);
  auto next = composer_screenshot::capture_composer_screenshot(shell, true);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->has_value());
}

TEST(ComposerScreenshot, WithoutScreenAccessNoToolRunsAndThePermissionIsAskedFor) {
  FakeTool fake({"png"});
  ToolOverride use(fake);
  test_support::ScopedEnv env;
  env.unset("DISPLAY");
  const auto shell = no_windows();
  auto shot = composer_screenshot::capture_composer_screenshot(shell, true);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), "screenshot_permission_required");
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_FALSE(composer_screenshot::capturing.load());
}

TEST(ComposerScreenshot, ReadCaptureJudgesTheFile) {
  const test_support::TempDir folder("tovrane-read");
  const fs::path dir = folder.path();
  const auto png = small_png();
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const std::string png_text(png.begin(), png.end());
  EXPECT_EQ(composer_screenshot::read_capture(dir / "missing.png", true).value(), std::nullopt);
  EXPECT_EQ(composer_screenshot::read_capture(write("empty", ""), false).value(), std::nullopt);
  EXPECT_EQ(composer_screenshot::read_capture(write("seven", png_text.substr(0, 7)), true).error(),
            "Invalid screenshot output");
  EXPECT_EQ(composer_screenshot::read_capture(write("text", "not a png at all"), true).error(),
            "Invalid screenshot output");
  EXPECT_EQ(composer_screenshot::read_capture(write("ok", png_text), true).value(), png);
  EXPECT_EQ(composer_screenshot::read_capture(write("failed", png_text), false).error(),
            "Invalid screenshot output");
  EXPECT_FALSE(composer_screenshot::read_capture(dir, true).has_value());
}

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr);
}

TEST(ComposerScreenshot, TheRealToolCapturesTheDraggedRectangle) {
  ASSERT_TRUE(fs::exists(composer_screenshot::capture_tool())) << composer_screenshot::capture_tool();
  // The selection tool walks the display's window tree: it runs on a display of the test's own,
  // where no other test's windows come and go under it.
  test_display::Xvfb display({"-screen", "0", "640x480x24"});
  ASSERT_FALSE(display.name().empty()) << "no private X display could be started";
  test_support::ScopedEnv env;
  env.set("DISPLAY", display.name());
  const auto shell = no_windows();
  std::atomic<bool> done{false};
  // The selection tool takes the pointer once it is ready; until then a drag does nothing, so
  // the drag is repeated until the capture has ended (a busy machine may take long to be ready).
  std::thread user([&] {
    const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      if (done) break;
      xdotool({"mousemove", "100", "100",       "sleep", "0.1", "mousedown", "1",
               "sleep",     "0.2", "mousemove", "200",   "150", "sleep",     "0.2",
               "mousemove", "300", "250",       "sleep", "0.2", "mouseup",   "1"});
    }
  });
  auto shot = composer_screenshot::capture_composer_screenshot(shell, false);
  done = true;
  user.join();
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_TRUE(shot->has_value());
  const auto& png = **shot;
  ASSERT_GT(png.size(), 24u);
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
           (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  // The selection holds both corner pixels: 100..300 by 100..250.
  EXPECT_EQ(be32(16), 201u);
  EXPECT_EQ(be32(20), 151u);
}

}  // namespace
