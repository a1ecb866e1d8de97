// The placement check of the real program on a display of two monitors side by side (two RandR
// outputs of Xorg's dummy driver, 1280 x 1024 each) under a window manager: a window restored
// off every monitor is corrected with one diagnostic line and its state saved; a maximised one
// is left alone; one on the second monitor stays there, or is moved back onto it; sizes and
// positions beyond X11's 16-bit range give a window on one monitor, not one wrapped around.
#include "desktop_session.hpp"

namespace {

using namespace chrome_test;

class PlacementE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<OwnDisplay>(
        dir_.path(), std::vector<test_display::DummyXorg::Monitor>{{1280, 1024}, {1280, 1024}});
    ASSERT_FALSE(display_->name().empty());
    ASSERT_EQ(display_->sh_on("xrandr --listmonitors | head -1"), "Monitors: 2");
  }
  void TearDown() override { display_.reset(); }

  // Starts the program with `state` as the saved state of the main window.
  std::unique_ptr<AppRun> start(const json& state) {
    return std::make_unique<AppRun>(
        json::object(), std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display_->name()}},
        std::vector<std::string>{"--test-no-server"}, [&](const fs::path& home) {
          fs::create_directories(home / ".config/com.tovrane.app");
          std::ofstream(home / ".config/com.tovrane.app/.window-state.json") << json{{"main", state}}.dump();
        });
  }

  // The main window's frame as the window manager has it: x, y, width, height.
  std::vector<long> frame_of(const AppRun& app) {
    std::vector<long> geometry;
    wait_until([&] {
      auto line =
          display_->sh_on(fmt::format("wmctrl -lpG 2>/dev/null | awk '$3 == {} && $9 == \"Tovrane\" {{ print "
                                      "$4, $5, $6, $7 }}' | head -1",
                                      app.pid()));
      std::istringstream in(line);
      geometry.assign(std::istream_iterator<long>(in), {});
      return geometry.size() == 4;
    });
    return geometry;
  }

  static std::vector<std::string> geometry_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[WindowGeometry] ", 0) == 0) lines.push_back(line.substr(17));
    return lines;
  }

  TempDir dir_{"tovrane-chrome-place"};
  std::unique_ptr<OwnDisplay> display_;
};

const json NORMAL = {{"width", 1100},       {"height", 700},   {"maximized", false},
                     {"fullscreen", false}, {"visible", true}, {"decorated", true}};

TEST_F(PlacementE2e, AWindowOffEveryMonitorIsCorrectedAndSaved) {
  json state = NORMAL;
  state["x"] = 4000;
  state["y"] = 100;
  auto app = start(state);
  ASSERT_TRUE(app->wait_for_out("[WindowGeometry] ")) << app->out() << app->err();
  ASSERT_TRUE(app->wait_for_out("[test] page-load finished main "));
  const auto lines = geometry_lines(app->out());
  ASSERT_EQ(lines.size(), 1u) << app->out();
  const auto line = json::parse(lines[0]);
  EXPECT_EQ(line.dump(), lines[0]) << "compact, keys sorted";
  EXPECT_EQ(line["event"], "main_window_geometry_corrected");
  EXPECT_EQ(line["status"], "applied");
  EXPECT_EQ(line["reasons"][0], "no_intersecting_monitor");
  EXPECT_EQ(line["before"]["outer"]["x"], 4000);
  EXPECT_EQ(line["stateSaved"], true);
  EXPECT_EQ(line["targetMonitor"]["index"], 0);
  // The window is centred on the first monitor, at the size it had.
  const auto frame = frame_of(*app);
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_GE(frame[0], 0);
  EXPECT_LE(frame[0] + frame[2], 1280);
  EXPECT_EQ(frame[2], 1100);
  // The saved state holds the corrected place.
  const auto saved = json::parse(read_text(app->home() / ".config/com.tovrane.app/.window-state.json"));
  EXPECT_EQ(saved["main"]["x"], line["target"]["position"]["x"]) << saved;
  EXPECT_LT(saved["main"]["x"].get<int>(), 1280);
}

TEST_F(PlacementE2e, AMaximisedWindowIsLeftAlone) {
  json state = NORMAL;
  state["x"] = 4000;
  state["y"] = 100;
  state["maximized"] = true;
  auto app = start(state);
  ASSERT_TRUE(app->wait_for_out("[test] page-load finished main ")) << app->err();
  EXPECT_TRUE(geometry_lines(app->out()).empty()) << app->out();
}

TEST_F(PlacementE2e, AWindowOnTheSecondMonitorStaysOnIt) {
  struct Case {
    const char* name;
    int x;
    std::vector<std::string> reasons;  // none: no correction
  };
  for (const Case& c : std::vector<Case>{
           {"inside it", 1400, {}},
           {"past its right edge", 1600, {"title_bar_outside_work_area", "window_outside_work_area"}},
       }) {
    json state = NORMAL;
    state["x"] = c.x;
    state["y"] = 100;
    auto app = start(state);
    ASSERT_TRUE(app->wait_for_out("[test] page-load finished main ")) << c.name << app->err();
    const auto lines = geometry_lines(app->out());
    if (c.reasons.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << app->out();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name << ": " << app->out();
      const auto line = json::parse(lines[0]);
      EXPECT_EQ(line["reasons"], json(c.reasons)) << c.name;
      EXPECT_EQ(line["targetMonitor"]["index"], 1) << c.name;
      EXPECT_EQ(line["targetMonitor"]["primary"], false) << c.name;
      EXPECT_EQ(line["targetMonitor"]["workArea"],
                json({{"x", 1280}, {"y", 0}, {"width", 1280}, {"height", 1024}}))
          << c.name;
    }
    // On the second monitor, within the check's 16 px margin: the window manager's border
    // comes after the check has measured the window.
    const auto frame = frame_of(*app);
    ASSERT_EQ(frame.size(), 4u) << c.name;
    EXPECT_GE(frame[0], 1280) << c.name;
    EXPECT_LE(frame[0] + frame[2], 2560 + 16) << c.name;
    EXPECT_EQ(frame[2], 1100) << c.name;
  }
}

TEST_F(PlacementE2e, ValuesBeyondX11RangeGiveAWindowOnOneMonitor) {
  const json state = {{"x", 100000},        {"y", -100000},        {"width", 100000}, {"height", 100000},
                      {"maximized", false}, {"fullscreen", false}, {"visible", true}, {"decorated", true}};
  auto app = start(state);
  ASSERT_TRUE(app->wait_for_out("[test] page-load finished main ")) << app->err();
  const auto lines = geometry_lines(app->out());
  ASSERT_EQ(lines.size(), 1u) << app->out();
  const auto line = json::parse(lines[0]);
  EXPECT_EQ(line["status"], "applied") << line;
  const auto frame = frame_of(*app);
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_GE(frame[0], 0);
  EXPECT_GE(frame[1], 0);
  EXPECT_LE(frame[2], 1280);
  EXPECT_LE(frame[3], 1024);
  // Within one monitor: the left one or the right one.
  const bool left = frame[0] + frame[2] <= 1280, right = frame[0] >= 1280 && frame[0] + frame[2] <= 2560;
  EXPECT_TRUE(left || right) << frame[0] << " " << frame[2];
  EXPECT_LE(frame[1] + frame[3], 1024);
}

}  // namespace
