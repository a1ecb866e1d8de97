// Window state across runs: restored when the main window is created, saved when the program
// quits; the meeting overlay is never saved.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launch.hpp"

namespace {

using namespace gui_test;

TEST(WindowState, RestoresAndSavesTheMainWindowButNotTheOverlay) {
  const fs::path home = make_private_dir("tovrane-gui-home");
  const fs::path config = home / ".config" / "com.tovrane.app";
  fs::create_directories(config);
  std::ofstream(config / ".window-state.json")
      << R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 30, "maximized": false,
                     "visible": true, "decorated": true, "fullscreen": false}})";
  Launch app(home, make_private_dir("tovrane-gui-run"), {"--test-no-server"});
  ASSERT_TRUE(app.wait_for_output("[test] page-load finished main ")) << app.out() << app.err();
  // A quit through the program's own path (the signal starts the quit handshake).
  kill(app.pid(), SIGTERM);
  const auto status = app.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << app.out() << app.err();
  EXPECT_EQ(*status, 0);

  const auto saved = nlohmann::json::parse(read_file(config / ".window-state.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << read_file(config / ".window-state.json");
  EXPECT_FALSE(saved.contains("meeting-recording-overlay"));
  ASSERT_TRUE(saved.contains("main"));
  EXPECT_EQ(saved["main"]["width"], 1000);
  EXPECT_EQ(saved["main"]["height"], 700);
  EXPECT_EQ(saved["main"]["maximized"], false);
  EXPECT_EQ(saved["main"]["visible"], true);
}

}  // namespace
