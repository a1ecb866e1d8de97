// An Xvfb display of the test's own (the shared test display may hold other tests' windows),
// and small xcb windows of solid colours to capture.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace perm_test {

class PrivateDisplay {
 public:
  // Starts Xvfb on the first display number from 100 whose lock file is free.
  PrivateDisplay(int width, int height) {
    for (int number = 100; number < 200 && pid_ <= 0; ++number) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      const std::string name = ":" + std::to_string(number);
      const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                 nullptr);
        ::_exit(127);
      }
      if (wait_ready(name, pid)) {
        pid_ = pid;
        name_ = name;
      } else {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    EXPECT_GT(pid_, 0) << "no private X display could be started";
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  static bool wait_ready(const std::string& name, pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
      const bool ok = xcb_connection_has_error(c) == 0;
      xcb_disconnect(c);
      std::ifstream lock("/tmp/.X" + name.substr(1) + "-lock");
      std::string owner;
      lock >> owner;
      if (ok && owner == std::to_string(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// Solid-colour top-level windows on one display; all go when the object does.
class WindowFixture {
 public:
  explicit WindowFixture(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    EXPECT_EQ(xcb_connection_has_error(conn_), 0) << "cannot connect to " << display;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~WindowFixture() { xcb_disconnect(conn_); }
  WindowFixture(const WindowFixture&) = delete;
  WindowFixture& operator=(const WindowFixture&) = delete;

  xcb_window_t add(int x, int y, int width, int height, std::uint32_t rgb, bool map = true) {
    const xcb_window_t w = xcb_generate_id(conn_);
    const std::uint32_t values[] = {rgb};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    if (map) xcb_map_window(conn_, w);
    sync();
    return w;
  }
  void focus(xcb_window_t w) {
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync();
  }
  void unfocus() {
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
    sync();
  }

 private:
  // A round trip: everything sent before it has been handled by the server.
  void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

}  // namespace perm_test
