// An Xvfb display of the test's own (the shared test display may hold other tests' windows),
// and small xcb windows of solid colours to capture.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/xvfb_display.hpp"

namespace perm_test {

class PrivateDisplay {
 public:
  PrivateDisplay(int width, int height)
      : xvfb_({"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"}) {
    EXPECT_FALSE(xvfb_.name().empty()) << "no private X display could be started";
  }

  const std::string& name() const { return xvfb_.name(); }

 private:
  test_display::Xvfb xvfb_;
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
