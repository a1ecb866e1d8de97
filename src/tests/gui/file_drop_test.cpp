// Files dragged from another application onto the main window reach the program as window
// drag events with their paths (the page itself does not get the drag).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/program_run.hpp"

namespace {

using namespace test_support;

void xdotool(const std::string& args) {
  const std::string command = "timeout 20 xdotool " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(FileDrop, FilesDroppedOnTheMainWindowArriveAsDragEvents) {
  const TempDir home_folder("tovrane-gui-home");
  const fs::path home = home_folder.path();
  const fs::path dropped = home / "dropped folder";
  fs::create_directories(dropped);
  std::ofstream(home / "notes.txt") << "x";
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .own_group = true});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main ")) << app.out() << app.err();

  // The source sits beside the main window (1280 x 800 at the top left without a window manager).
  const std::string source_bin =
      std::string(std::getenv("TOVRANE_BINARY_DIR")) + "/src/tests/gui_drag_source";
  const std::string command = "'" + source_bin + "' 1500 820 '" + dropped.string() + "' '" +
                              (home / "notes.txt").string() + "' & echo $!";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int source_pid = 0;
  ASSERT_EQ(fscanf(pipe, "%d", &source_pid), 1);
  pclose(pipe);
  // Other programs' windows of the same display may lie on top: bring both ends up.
  // --sync waits until the window is mapped (a loaded machine may take a while).
  xdotool("search --sync --onlyvisible --pid " + std::to_string(app.pid()) +
          " --name '^Tovrane$' windowraise");
  xdotool("search --sync --onlyvisible --pid " + std::to_string(source_pid) + " windowraise");

  xdotool("mousemove 1600 920");
  xdotool("mousedown 1");
  for (int step = 1; step <= 12; ++step) {
    xdotool("mousemove " + std::to_string(1600 - step * 100) + " " + std::to_string(920 - step * 40));
    std::this_thread::sleep_for(60ms);
  }
  // Released once the window has seen the drag come in.
  EXPECT_TRUE(app.wait_for_out("[test] window-event main drag-enter ")) << app.out();
  xdotool("mouseup 1");
  const bool dropped_seen = app.wait_for_out("[test] window-event main drag-drop ");
  kill(source_pid, SIGKILL);
  ASSERT_TRUE(dropped_seen) << app.out();
  EXPECT_FALSE(lines_with(app.out(), "[test] window-event main drag-enter ").empty());
  const auto line = lines_with(app.out(), "[test] window-event main drag-drop ").front();
  const auto paths = nlohmann::json::parse(line.substr(line.find("drag-drop ") + 10), nullptr, false);
  EXPECT_EQ(paths, nlohmann::json({dropped.string(), (home / "notes.txt").string()}));
  EXPECT_TRUE(lines_with(app.out(), "[test] window-event main drag-leave ").empty());
}

}  // namespace
