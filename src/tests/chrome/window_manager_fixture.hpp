// The chrome end-to-end tests' fixture: the real program with the stand-in web server under a
// window manager, driven with the keyboard and the pointer.
#pragma once

#include "desktop_session.hpp"
#include "tests/commands/private_session_bus.hpp"

namespace chrome_test {

// Each test runs under its own window manager (openbox) on the test's own display (the test
// program runs with one), and with a session bus of its own: its tray hosts are seen by no
// other test's program.
class WindowManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stage_stand_in_server(); }

  void SetUp() override {
    // The display is the test program's, shared by its tests: an earlier test's key repeat
    // (turned off, or faster) and keyboard layouts go back to the server's default.
    sh("xset r on");
    sh("xset r rate");
    sh("setxkbmap -layout us");
    bus_.emplace();
    ASSERT_FALSE(bus_->bus().address().empty());
    wm_ = Helper("openbox", {"--sm-disable"}, dir_.path() / "openbox.log");
    ASSERT_TRUE(wait_until([] { return sh("wmctrl -m 2>/dev/null").find("Openbox") != std::string::npos; }));
  }
  void TearDown() override {
    wm_.stop();
    bus_.reset();
  }

 public:
  // Brings the main window to the front with the keyboard focus on it and none of the keys the
  // tests press held: an earlier test's --clearmodifiers may have put back a modifier it saw
  // down, and on a loaded machine a key of an earlier test was seen still down (its repeats
  // typed into the next test's field).
  static void focus(const std::string& window) {
    sh("xdotool keyup Control_L Control_R Shift_L Shift_R Alt_L Alt_R Super_L Super_R "
       "a c d q v x y z F10 Escape Return Right Down");
    sh("xdotool windowactivate --sync " + window);
    sh("xdotool windowfocus --sync " + window);
  }

 protected:
  // Presses Ctrl+Q in the main window once its server page has loaded; the exit must be asked.
  static void press_ctrl_q(AppRun& app) {
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
        << app.out() << app.err();
    const auto window = app.main_window();
    ASSERT_FALSE(window.empty());
    focus(window);
    sh("xdotool key --window " + window + " --clearmodifiers ctrl+q");
    ASSERT_TRUE(app.wait_for_out("📴 Exit requested\n")) << app.out();
  }

  TempDir dir_{"tovrane-chrome-wm"};
  std::optional<private_session_bus::ScopedSessionBus> bus_;
  Helper wm_;
};

class MenuTrayE2e : public WindowManagerTest {};

// The handshake ends with exit 0, nothing of the server left and the port free.
inline void expect_clean_quit(AppRun& app) {
  auto status = app.wait_exit(40s);
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0) << status->describe();
  EXPECT_NE(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
  for (pid_t pid : app.server_pids()) EXPECT_FALSE(process::pid_alive(pid)) << pid;
  EXPECT_TRUE(port_3415_is_free());
}

}  // namespace chrome_test
