// What the screen capture reads from an X11 display: the top-level windows with their focus,
// minimised state and stacking, the monitors (RandR), and the pixels of a rectangle of the
// root window as an RGBA image.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "screen_capture/png.hpp"
#include "shell/x11_connection.hpp"

namespace screen_capture {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  Rect intersect(const Rect& other) const;
  bool contains(std::int32_t px, std::int32_t py) const;
};

// One top-level window. A field that could not be read is empty.
struct WindowInfo {
  std::uint32_t id = 0;
  std::optional<bool> focused;
  std::optional<bool> minimized;
  std::optional<std::int32_t> z_order;  // 0 is the topmost window
  std::optional<Rect> rect;             // in root coordinates
};

struct MonitorInfo {
  Rect rect;
  std::optional<bool> primary;
};

class X11Display {
 public:
  static std::expected<X11Display, std::string> open();

  // Top-level windows, topmost first: the window manager's stacking list when it keeps one,
  // else the root's children.
  std::expected<std::vector<WindowInfo>, std::string> windows() const;
  // Monitors from RandR; the whole screen as the one primary monitor when RandR has none.
  std::expected<std::vector<MonitorInfo>, std::string> monitors() const;
  // The screen's own rectangle.
  Rect screen_rect() const;
  // The pixels of `rect` (root coordinates), clipped to the screen.
  std::expected<RgbaImage, std::string> capture(const Rect& rect) const;

 private:
  explicit X11Display(x11::Connection conn) : conn_(std::move(conn)) {}
  x11::Connection conn_;
};

}  // namespace screen_capture
