// Reload, measurement and placement of windows on the main thread.
#include "shell/window_ops.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/source_id.hpp"
#include "shell/internal/windows.hpp"

namespace shell::detail {

// Keeps the point on the GtkWidget itself, so that g_free releases it with the window, or earlier
// when a later call replaces it. The coordinates must be in GTK's logical units:
// take_restored_position multiplies them by the scale factor when it hands them out.
void set_restored_position(GtkWidget* window, int x, int y) {
  auto* point = g_new(GdkPoint, 1);
  point->x = x;
  point->y = y;
  g_object_set_data_full(G_OBJECT(window), RESTORED_POSITION_KEY, point, g_free);
}

}  // namespace shell::detail

namespace shell::window_ops {

namespace {

using detail::WindowEntry;

// X11 carries positions in 16 signed bits and sizes in 16 unsigned bits (of which GTK takes 15).
constexpr std::int64_t X11_MIN_POS = -32768, X11_MAX_POS = 32767, X11_MAX_SIZE = 32767;

// Looks the window up by label through detail::with_window and returns what f makes of its entry.
// The "not found" error is built beforehand, as the value to fall back on when there is no such
// window. f may return an error of its own, as monitors does for a window without a display.
template <class T, class F>
std::expected<T, std::string> on_window(const AppHandle& app, const std::string& label, F f) {
  auto core = detail::core_of(app);
  const std::expected<T, std::string> missing = std::unexpected(fmt::format("window {} not found", label));
  return detail::with_window(core, label, missing,
                             [&](WindowEntry& entry) -> std::expected<T, std::string> { return f(entry); });
}

// Mapped by GTK but not yet by the X server (the window manager has not placed it).
bool withdrawn(GdkWindow* gdk) {
  return gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN;
}

// At least 1, because set_outer_position and set_inner_size divide by it.
int scale_of(WindowEntry& entry) {
  return std::max(1, gtk_widget_get_scale_factor(entry.window));
}

// Turns logical units into device pixels. Each value is widened to 64 bits before the product, so
// it cannot overflow an int. The origin is scaled too: at scale 2, a rectangle at x 1920 with
// width 1280 comes out at x 3840 with width 2560.
Rect scaled(const GdkRectangle& r, int scale) {
  return {std::int64_t(r.x) * scale, std::int64_t(r.y) * scale, std::int64_t(r.width) * scale,
          std::int64_t(r.height) * scale};
}

// Scales by the monitor's own factor, not by that of the window that was asked about.
Monitor monitor_of(GdkMonitor* monitor) {
  Monitor out;
  // GDK may know no model (NULL); the name then keeps its default.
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

// Success means that the window was found and the reload was started, not that the page has
// loaded.
std::expected<void, std::string> reload(const AppHandle& app, const std::string& label) {
  return on_window<void>(app, label, [](WindowEntry& entry) -> std::expected<void, std::string> {
    webkit_web_view_reload(entry.view);
    return {};
  });
}

// Measures in device pixels: the inner size is the one GTK gives the content, the outer rectangle
// includes the window manager's decorations once there are some. A logical size of 800 by 600 at
// scale 2 is reported as 1600 by 1200.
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
    // There is no GdkWindow before the widget is realized, and the frame extents mean something
    // only once the window is mapped and has left the withdrawn state. All three tests are needed,
    // and the null test must come first.
    if (gdk != nullptr && gtk_widget_get_mapped(entry.window) && !withdrawn(gdk)) {
      GdkRectangle extents{};
      gdk_window_get_frame_extents(gdk, &extents);
      out.outer = scaled(extents, scale);
    } else {
      // Not placed by the window manager yet: the frame is where the window was asked to go.
      out.outer = {std::int64_t(x) * scale, std::int64_t(y) * scale, out.inner_width, out.inner_height};
    }
    return out;
  });
}

// Hands the stored position out once, in device pixels: reading it also removes it, so a second
// call gets nothing. A window that does not exist gives the same empty result as one without a
// stored position.
std::optional<Position> take_restored_position(const AppHandle& app, const std::string& label) {
  auto taken = on_window<std::optional<Position>>(
      app, label, [](WindowEntry& entry) -> std::expected<std::optional<Position>, std::string> {
        auto* point =
            static_cast<GdkPoint*>(g_object_get_data(G_OBJECT(entry.window), detail::RESTORED_POSITION_KEY));
        if (point == nullptr) return std::optional<Position>();
        const int scale = scale_of(entry);
        // Copied before the key is cleared, because clearing it runs g_free on the point.
        Position out{std::int64_t(point->x) * scale, std::int64_t(point->y) * scale};
        g_object_set_data(G_OBJECT(entry.window), detail::RESTORED_POSITION_KEY, nullptr);
        return std::optional<Position>(out);
      });
  return taken ? *taken : std::nullopt;
}

// Lists the monitors of the display the window is on, in GDK's index order; the window serves only
// to find that display.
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

// No display and no primary monitor both give an empty optional here, where monitors reports a
// missing display as an error. Only an unknown window is an error.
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

// Once the window manager has the window, its flags decide and the requests kept on the widget are
// ignored, so an old request does not hide that the user has since restored the window. Before
// that, a request counts as the state.
std::expected<States, std::string> states(const AppHandle& app, const std::string& label) {
  return on_window<States>(app, label, [](WindowEntry& entry) -> std::expected<States, std::string> {
    GdkWindow* gdk = gtk_widget_get_window(entry.window);
    const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    States out;
    out.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) || gtk_window_is_maximized(GTK_WINDOW(entry.window));
    out.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    // Not confirmed yet by the window manager: what was asked for counts.
    if (gdk == nullptr || withdrawn(gdk)) {
      // Only whether the key holds a non-null pointer matters; the pointer is not followed.
      out.maximized =
          out.maximized || g_object_get_data(G_OBJECT(entry.window), detail::MAXIMIZE_REQUESTED_KEY);
      out.fullscreen =
          out.fullscreen || g_object_get_data(G_OBJECT(entry.window), detail::FULLSCREEN_REQUESTED_KEY);
    }
    out.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    return out;
  });
}

// Takes logical sizes, unlike set_outer_position and set_inner_size, which take device pixels and
// divide by the scale.
std::expected<void, std::string> set_min_inner_size(const AppHandle& app, const std::string& label,
                                                    double logical_width, double logical_height) {
  return on_window<void>(app, label, [&](WindowEntry& entry) -> std::expected<void, std::string> {
    GdkGeometry hints{};
    // Rounded first, then limited: 640.5 gives 641, -3 gives 0 and 40000 gives 32767.
    hints.min_width = int(std::clamp(std::lround(logical_width), 0L, long(X11_MAX_SIZE)));
    hints.min_height = int(std::clamp(std::lround(logical_height), 0L, long(X11_MAX_SIZE)));
    gtk_window_set_geometry_hints(GTK_WINDOW(entry.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    return {};
  });
}

// Takes device pixels. The division drops the remainder towards zero, so at scale 2 both 100 and
// 101 ask GTK for 50, and -101 asks for -50.
std::expected<void, std::string> set_outer_position(const AppHandle& app, const std::string& label,
                                                    std::int64_t x, std::int64_t y) {
  return on_window<void>(app, label, [&](WindowEntry& entry) -> std::expected<void, std::string> {
    const int scale = scale_of(entry);
    // Limited while still 64 bits wide, so that a huge value ends at the edge of the range instead
    // of wrapping in the cast: 100000 at scale 1 gives 32767.
    const int left = int(std::clamp(x / scale, X11_MIN_POS, X11_MAX_POS));
    const int top = int(std::clamp(y / scale, X11_MIN_POS, X11_MAX_POS));
    gtk_window_move(GTK_WINDOW(entry.window), left, top);
    return {};
  });
}

std::expected<void, std::string> set_inner_size(const AppHandle& app, const std::string& label,
                                                std::int64_t width, std::int64_t height) {
  return on_window<void>(app, label, [&](WindowEntry& entry) -> std::expected<void, std::string> {
    const int scale = scale_of(entry);
    // The lower limit is 1 because gtk_window_resize needs positive sizes: at scale 2, a width of
    // 1 divides to 0 and is raised to 1.
    gtk_window_resize(GTK_WINDOW(entry.window), int(std::clamp<std::int64_t>(width / scale, 1, X11_MAX_SIZE)),
                      int(std::clamp<std::int64_t>(height / scale, 1, X11_MAX_SIZE)));
    return {};
  });
}

namespace {

// One pending when_moved call, shared by the configure-event handler and the timer. Whichever
// comes first calls fire(), which takes down the other. x and y are the awaited outer corner in
// device pixels.
struct MoveWait {
  // Weak, so that a pending wait does not keep the Core alive.
  std::weak_ptr<detail::Core> core;
  std::string label;
  std::int64_t x = 0, y = 0;
  std::function<void()> fn;
  // 0 means not connected; GLib's handler ids are greater than 0.
  gulong handler = 0;
  sys::SourceId timer;
  bool fired = false;

  // Runs fn once, however often it is called. The flag is set before anything else, so a nested
  // call returns at once, and fn comes last, when the handler and timer have been dealt with.
  // Callers must hold a shared_ptr of their own or be sure that their holder outlives the call,
  // since dropping the sources frees the holders.
  void fire() {
    if (fired) return;
    fired = true;
    timer.reset();
    auto core_now = core.lock();
    if (core_now) {
      // Looked up again by label, because the window may have been destroyed during the wait; its
      // handler then went with it and there is nothing to disconnect.
      if (WindowEntry* entry = core_now->find(label); entry && handler)
        g_signal_handler_disconnect(entry->window, handler);
    }
    handler = 0;
    detail::guarded("window moved", fn);
  }
};

}  // namespace

// Runs fn on the main thread when the window's frame reaches x, y (device pixels) or after
// bound_ms, whichever is first, and at once if there is no such window. fn is not told which it
// was. The position is compared only on a configure-event, so a window that is already there waits
// for its next event or for the bound.
void when_moved(const AppHandle& app, const std::string& label, std::int64_t x, std::int64_t y,
                unsigned bound_ms, std::function<void()> fn) {
  auto core = detail::core_of(app);
  app.run_on_main([core, label, x, y, bound_ms, fn = std::move(fn)]() mutable {
    auto wait = std::make_shared<MoveWait>();
    wait->core = core;
    wait->label = label;
    wait->x = x;
    wait->y = y;
    wait->fn = std::move(fn);
    WindowEntry* entry = core->find(label);
    if (entry == nullptr) return wait->fire();
    // Each holder keeps the wait alive until it fired.
    auto* from_signal = new std::shared_ptr<MoveWait>(wait);
    // The connection owns from_signal: its destroy notify deletes the holder when the handler is
    // disconnected or the window goes away.
    wait->handler = g_signal_connect_data(
        entry->window, "configure-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
          auto& held = *static_cast<std::shared_ptr<MoveWait>*>(data);
          GdkWindow* gdk = gtk_widget_get_window(widget);
          // FALSE lets the event go on to the other handlers, here and below.
          if (gdk == nullptr || held->fired) return FALSE;
          // The frame extents are read instead of the event's own x and y, so that the target is
          // compared with the same outer position that frame() reports.
          GdkRectangle extents{};
          gdk_window_get_frame_extents(gdk, &extents);
          const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
          if (std::int64_t(extents.x) * scale == held->x && std::int64_t(extents.y) * scale == held->y) {
            auto keep = held;  // fire() disconnects this handler, which frees `held`
            keep->fire();
          }
          return FALSE;
        }),
        from_signal, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<MoveWait>*>(data); },
        GConnectFlags(0));
    // A second holder, owned by the timer, since either source may be gone before the other.
    auto* from_timer = new std::shared_ptr<MoveWait>(wait);
    wait->timer.reset(g_timeout_add_full(
        G_PRIORITY_DEFAULT, bound_ms,
        +[](gpointer data) -> gboolean {
          auto& held = *static_cast<std::shared_ptr<MoveWait>*>(data);
          // Gives up the id first, so that the reset in fire() does not remove the source that is
          // running. G_SOURCE_REMOVE then ends it, and its destroy notify frees the holder.
          held->timer.release();
          held->fire();
          return G_SOURCE_REMOVE;
        },
        from_timer, [](gpointer data) { delete static_cast<std::shared_ptr<MoveWait>*>(data); }));
  });
}

}  // namespace shell::window_ops
