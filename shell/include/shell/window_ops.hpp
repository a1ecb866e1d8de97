// Window operations beyond AppHandle's basic ones: reloading a window's page, and measuring
// and placing a window against the monitors. Sizes and positions are physical pixels (logical
// pixels times the monitor's scale factor) unless named logical. Any thread; each call runs on
// the main thread and fails with a text when the window does not exist.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell::window_ops {

std::expected<void, std::string> reload(const AppHandle& app, const std::string& label);

struct Rect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

// The window's frame (title bar and borders included) and its content size.
struct Frame {
  Rect outer;
  std::int64_t inner_width = 0, inner_height = 0;
};
std::expected<Frame, std::string> frame(const AppHandle& app, const std::string& label);

struct Position {
  std::int64_t x = 0, y = 0;
};
// The frame position the window-state plug-in restored for the window, once: the window
// manager may place a new window elsewhere before it can be measured. Empty after the first call.
std::optional<Position> take_restored_position(const AppHandle& app, const std::string& label);

struct Monitor {
  std::optional<std::string> name;
  Rect bounds;
  Rect work_area;
  double scale_factor = 1.0;
};
// The display's monitors in the display's order.
std::expected<std::vector<Monitor>, std::string> monitors(const AppHandle& app, const std::string& label);
// The display's primary monitor, or none.
std::expected<std::optional<Monitor>, std::string> primary_monitor(const AppHandle& app,
                                                                   const std::string& label);

struct States {
  bool maximized = false, fullscreen = false, minimized = false;
};
std::expected<States, std::string> states(const AppHandle& app, const std::string& label);

std::expected<void, std::string> set_min_inner_size(const AppHandle& app, const std::string& label,
                                                    double logical_width, double logical_height);
// Moves the frame's top-left corner; X11 coordinates hold 16 bits, so the value is kept
// within them rather than wrapped.
std::expected<void, std::string> set_outer_position(const AppHandle& app, const std::string& label,
                                                    std::int64_t x, std::int64_t y);
std::expected<void, std::string> set_inner_size(const AppHandle& app, const std::string& label,
                                                std::int64_t width, std::int64_t height);

// Calls `fn` on the main thread once the window manager has put the window's frame at (x, y),
// or after `bound_ms` when it does not (no window manager, a hidden window, a refused move).
void when_moved(const AppHandle& app, const std::string& label, std::int64_t x, std::int64_t y,
                unsigned bound_ms, std::function<void()> fn);

}  // namespace shell::window_ops
