/*
 * Reports whether screen capture can work in this session and takes a screenshot as PNG bytes.
 * capture_screen_impl lists the windows over one X11 connection, lets choose_window pick one and
 * captures its rectangle. If the picture is suspiciously small it captures the monitor that
 * monitor_of finds for the window, and if no window qualifies it captures the primary monitor.
 * Each failing step returns at once with its own error prefix.
 */
#include "screen_capture/capture.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "screen_capture/png.hpp"
#include "screen_capture/x11.hpp"

namespace vantrel_platform {

namespace {
// A variable that is set but empty counts as not set.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}
}  // namespace

// DISPLAY is tested first, so a Wayland session that also offers an X11 display is reported as a
// supported "x11" backend.
CapturePlatformInfo current() {
  if (env_set("DISPLAY")) return CapturePlatformInfo{"x11", true, true, false, std::nullopt};
  if (env_set("WAYLAND_DISPLAY")) {
    return CapturePlatformInfo{"wayland", false, false, false,
                               "Screen capture needs an X11 display; this Wayland session has none"};
  }
  return CapturePlatformInfo{"x11", false, false, false,
                             "Screen capture needs an X11 display; DISPLAY is not set"};
}

nlohmann::ordered_json to_json(const CapturePlatformInfo& info) {
  nlohmann::ordered_json out;
  out["backend"] = info.backend;
  out["supported"] = info.supported;
  out["globalShortcut"] = info.global_shortcut;
  out["macosPermissions"] = info.macos_permissions;
  // The key is always present, with null when there is no reason to give.
  out["reason"] = info.reason ? nlohmann::ordered_json(*info.reason) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace vantrel_platform

namespace screen_capture {
namespace {

auto log() {
  return logging::get("system");
}

// A focused window wins outright, even a minimized one. Otherwise the window with the lowest
// z_order that is not minimized is taken, or nothing if there is none.
std::optional<WindowInfo> choose_window(const std::vector<WindowInfo>& windows) {
  for (const auto& w : windows) {
    if (w.focused == true) return w;
  }
  std::vector<const WindowInfo*> by_z;
  for (const auto& w : windows) by_z.push_back(&w);
  // A missing z_order sorts as the largest value, so last, and equal values keep their list order:
  // 5, none, 2 becomes 2, 5, none.
  std::stable_sort(by_z.begin(), by_z.end(), [](const WindowInfo* a, const WindowInfo* b) {
    return a->z_order.value_or(std::numeric_limits<std::int32_t>::max()) <
           b->z_order.value_or(std::numeric_limits<std::int32_t>::max());
  });
  for (const WindowInfo* w : by_z) {
    if (w->minimized == false) return *w;
  }
  return std::nullopt;
}

// The monitor that holds the window's centre, else the one it overlaps most.
std::expected<MonitorInfo, std::string> monitor_of(const std::vector<MonitorInfo>& monitors,
                                                   const Rect& window) {
  // With monitors covering x from 0 to 1920 and from 1920 to 3840, a window at x 1800 and 400 wide
  // has its centre at 2000 and belongs to the second.
  const std::int32_t cx = window.x + window.width / 2;
  const std::int32_t cy = window.y + window.height / 2;
  for (const auto& m : monitors) {
    if (m.rect.contains(cx, cy)) return m;
  }
  const MonitorInfo* best = nullptr;
  std::int64_t best_area = 0;
  for (const auto& m : monitors) {
    const Rect overlap = m.rect.intersect(window);
    // Widened to 64 bits before multiplying, since the product of two 32-bit sides can overflow.
    const std::int64_t area = overlap.empty() ? 0 : std::int64_t{overlap.width} * overlap.height;
    // Strictly greater than a start of 0: a monitor without overlap never wins, and a tie keeps
    // the earlier one.
    if (area > best_area) {
      best = &m;
      best_area = area;
    }
  }
  if (best == nullptr) return std::unexpected(std::string("the window lies on no monitor"));
  return *best;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> capture_screen_impl() {
  auto display = X11Display::open();
  if (!display) return std::unexpected(fmt::format("Failed to enumerate windows: {}", display.error()));
  auto windows = display->windows();
  if (!windows) return std::unexpected(fmt::format("Failed to enumerate windows: {}", windows.error()));

  std::optional<RgbaImage> image;
  if (auto target = choose_window(*windows)) {
    log()->debug("[Vantrel] Capturing focused window");
    // The rectangle is needed twice, for the window's capture and for finding its monitor, so a
    // window without one ends the call.
    if (!target->rect)
      return std::unexpected(std::string("Failed to capture window: cannot read its geometry"));
    auto shot = display->capture(*target->rect);
    if (!shot) return std::unexpected(fmt::format("Failed to capture window: {}", shot.error()));
    // Only the longer side counts, so a narrow but tall window is still accepted; a picture is
    // rejected when both sides are within the limit.
    if (std::max(shot->width, shot->height) > PLACEHOLDER_MAX_SIDE) {
      image = std::move(*shot);
    } else {
      log()->warn(
          "[Vantrel] Window capture looks like an icon placeholder ({}x{}); falling back to its monitor",
          shot->width, shot->height);
      auto monitors = display->monitors();
      if (!monitors)
        return std::unexpected(fmt::format("Failed to resolve window's monitor: {}", monitors.error()));
      auto monitor = monitor_of(*monitors, *target->rect);
      if (!monitor)
        return std::unexpected(fmt::format("Failed to resolve window's monitor: {}", monitor.error()));
      // This captures the whole monitor, so other windows on it are in the picture too.
      auto whole = display->capture(monitor->rect);
      if (!whole) return std::unexpected(fmt::format("Failed to capture monitor: {}", whole.error()));
      image = std::move(*whole);
    }
  } else {
    log()->warn("[Vantrel] No suitable window found; falling back to primary monitor");
    auto monitors = display->monitors();
    if (!monitors) return std::unexpected(fmt::format("Failed to enumerate monitors: {}", monitors.error()));
    const MonitorInfo* chosen = nullptr;
    for (const auto& m : *monitors) {
      if (m.primary == true) {
        chosen = &m;
        break;
      }
    }
    // With no monitor marked primary, the one containing the desktop origin (0, 0) is used.
    if (chosen == nullptr) {
      for (const auto& m : *monitors) {
        if (m.rect.contains(0, 0)) {
          chosen = &m;
          break;
        }
      }
    }
    // Also reached when the monitor list is empty.
    if (chosen == nullptr) return std::unexpected(std::string("No monitor available for fallback capture"));
    auto whole = display->capture(chosen->rect);
    if (!whole) return std::unexpected(fmt::format("Failed to capture monitor: {}", whole.error()));
    image = std::move(*whole);
  }

  // `image` is set here on each path, because the failing ones have already returned.
  auto png = encode_png(*image);
  if (!png) return std::unexpected(fmt::format("Failed to encode PNG: {}", png.error()));
  return std::move(*png);
}

}  // namespace screen_capture
