// Reload, measurement and placement of windows on the main thread.
#include "shell/window_ops.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "windows.hpp"

namespace shell::window_ops {

namespace {

using detail::WindowEntry;

// X11 carries positions in 16 signed bits and sizes in 16 unsigned bits (of which GTK takes 15).
constexpr std::int64_t X11_MIN_POS = -32768, X11_MAX_POS = 32767, X11_MAX_SIZE = 32767;

template <class T, class F>
std::expected<T, std::string> on_window(const AppHandle& app, const std::string& label, F f) {
  auto core = detail::core_of(app);
  const std::expected<T, std::string> missing = std::unexpected(fmt::format("window {} not found", label));
  return detail::with_window(core, label, missing, [&](WindowEntry& entry) -> std::expected<T, std::string> {
    return f(entry);
  });
}

int scale_of(WindowEntry& entry) {
  return std::max(1, gtk_widget_get_scale_factor(entry.window));
}

Rect scaled(const GdkRectangle& r, int scale) {
  return {std::int64_t(r.x) * scale, std::int64_t(r.y) * scale, std::int64_t(r.width) * scale,
          std::int64_t(r.height) * scale};
}

Monitor monitor_of(GdkMonitor* monitor) {
  Monitor out;
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle bounds{}, work{};
  gdk_monitor_get_geometry(monitor, &bounds);
  gdk_monitor_get_workarea(monitor, &work);
  out.bounds = scaled(bounds, scale);
  out.work_area = scaled(work, scale);
  out.scale_factor = scale;
  return out;
}

}  // namespace

std::expected<void, std::string> reload(const AppHandle& app, const std::string& label) {
  return on_window<void>(app, label, [](WindowEntry& entry) -> std::expected<void, std::string> {
    webkit_web_view_reload(entry.view);
    return {};
  });
}

std::expected<Frame, std::string> frame(const AppHandle& app, const std::string& label) {
  return on_window<Frame>(app, label, [](WindowEntry& entry) -> std::expected<Frame, std::string> {
    const int scale = scale_of(entry);
    GtkWindow* window = GTK_WINDOW(entry.window);
    Frame out;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    out.inner_width = std::int64_t(width) * scale;
    out.inner_height = std::int64_t(height) * scale;
    GdkWindow* gdk = gtk_widget_get_window(entry.window);
    if (gdk != nullptr && gtk_widget_get_mapped(entry.window)) {
      GdkRectangle extents{};
      gdk_window_get_frame_extents(gdk, &extents);
      out.outer = scaled(extents, scale);
    } else {
      // Not on screen yet: the frame is where the window will be asked to go.
      out.outer = {std::int64_t(x) * scale, std::int64_t(y) * scale, out.inner_width, out.inner_height};
    }
    return out;
  });
}

std::expected<std::vector<Monitor>, std::string> monitors(const AppHandle& app, const std::string& label) {
  return on_window<std::vector<Monitor>>(
      app, label, [](WindowEntry& entry) -> std::expected<std::vector<Monitor>, std::string> {
        GdkDisplay* display = gtk_widget_get_display(entry.window);
        if (display == nullptr) return std::unexpected(std::string("the window has no display"));
        std::vector<Monitor> out;
        const int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
          if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(monitor));
        }
        return out;
      });
}

std::expected<std::optional<Monitor>, std::string> primary_monitor(const AppHandle& app,
                                                                   const std::string& label) {
  return on_window<std::optional<Monitor>>(
      app, label, [](WindowEntry& entry) -> std::expected<std::optional<Monitor>, std::string> {
        GdkDisplay* display = gtk_widget_get_display(entry.window);
        GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (primary == nullptr) return std::optional<Monitor>();
        return std::optional<Monitor>(monitor_of(primary));
      });
}

std::expected<States, std::string> states(const AppHandle& app, const std::string& label) {
  return on_window<States>(app, label, [](WindowEntry& entry) -> std::expected<States, std::string> {
    GdkWindow* gdk = gtk_widget_get_window(entry.window);
    const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    States out;
    out.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) || gtk_window_is_maximized(GTK_WINDOW(entry.window));
    out.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    out.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    return out;
  });
}

std::expected<void, std::string> set_min_inner_size(const AppHandle& app, const std::string& label,
                                                    double logical_width, double logical_height) {
  return on_window<void>(app, label, [&](WindowEntry& entry) -> std::expected<void, std::string> {
    GdkGeometry hints{};
    hints.min_width = int(std::clamp(std::lround(logical_width), 0L, long(X11_MAX_SIZE)));
    hints.min_height = int(std::clamp(std::lround(logical_height), 0L, long(X11_MAX_SIZE)));
    gtk_window_set_geometry_hints(GTK_WINDOW(entry.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    return {};
  });
}

std::expected<void, std::string> set_outer_position(const AppHandle& app, const std::string& label,
                                                    std::int64_t x, std::int64_t y) {
  return on_window<void>(app, label, [&](WindowEntry& entry) -> std::expected<void, std::string> {
    const int scale = scale_of(entry);
    gtk_window_move(GTK_WINDOW(entry.window), int(std::clamp(x / scale, X11_MIN_POS, X11_MAX_POS)),
                    int(std::clamp(y / scale, X11_MIN_POS, X11_MAX_POS)));
    return {};
  });
}

std::expected<void, std::string> set_inner_size(const AppHandle& app, const std::string& label,
                                                std::int64_t width, std::int64_t height) {
  return on_window<void>(app, label, [&](WindowEntry& entry) -> std::expected<void, std::string> {
    const int scale = scale_of(entry);
    gtk_window_resize(GTK_WINDOW(entry.window), int(std::clamp<std::int64_t>(width / scale, 1, X11_MAX_SIZE)),
                      int(std::clamp<std::int64_t>(height / scale, 1, X11_MAX_SIZE)));
    return {};
  });
}

}  // namespace shell::window_ops
