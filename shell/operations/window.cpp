// Window queries and actions for pages. Each acts on the calling window; sizes and positions
// in answers are physical pixels (logical × the window's scale factor), as pages expect, and
// those a page sets are logical and clamped to what X11 can represent.
#include <algorithm>
#include <limits>

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "common/source_id.hpp"
#include "shell/internal/operation.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace window_ops {
namespace {

// X11 keeps positions in 16 bits signed and sizes in 16 bits unsigned (of which it uses 15).
constexpr std::int64_t X11_MIN = -32768;
constexpr std::int64_t X11_MAX = 32767;

GtkWindow* gtk_of(OpCall& call) {
  return GTK_WINDOW(call.window.window);
}
int scale_of(OpCall& call) {
  return gtk_widget_get_scale_factor(call.window.window);
}
// The GdkWindow exists only once the window is realized. Before that no state bit is set, so the
// queries built on this see a window that is neither maximized, minimized nor fullscreen.
GdkWindowState state_of(OpCall& call) {
  GdkWindow* gdk = gtk_widget_get_window(call.window.window);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

Json point(int x, int y) {
  return Json{{"x", x}, {"y", y}};
}
Json size(int width, int height) {
  return Json{{"width", width}, {"height", height}};
}

// A null monitor becomes JSON null, so callers can pass on the result of a GDK lookup unchecked.
// Lengths are multiplied by the monitor's own scale factor, not the calling window's: a 1920 by
// 1080 geometry at scale 2 is reported as 3840 by 2160.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", point(geometry.x * scale, geometry.y * scale)},
              {"size", size(geometry.width * scale, geometry.height * scale)},
              {"workArea",
               {{"position", point(work.x * scale, work.y * scale)},
                {"size", size(work.width * scale, work.height * scale)}}},
              {"scaleFactor", scale}};
}

OpResult title(OpCall& call) {
  const char* text = gtk_window_get_title(gtk_of(call));
  // GTK returns null for a window that never had a title; the page gets an empty string.
  return value(text ? text : "");
}

OpResult current_monitor(OpCall& call) {
  GdkWindow* gdk = gtk_widget_get_window(call.window.window);
  // An unrealized window is on no monitor yet, so the answer is null.
  if (gdk == nullptr) return value(nullptr);
  return value(monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk)));
}

OpResult primary_monitor(OpCall&) {
  GdkDisplay* display = gdk_display_get_default();
  // GDK returns null when no primary monitor is configured, and the page then gets null.
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return value(monitor_json(monitor));
}

OpResult available_monitors(OpCall&) {
  GdkDisplay* display = gdk_display_get_default();
  Json list = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return value(std::move(list));
}

// The point is compared with GDK's unscaled geometry, so it is in logical pixels, although the
// monitor found is described in physical ones.
OpResult monitor_from_point(OpCall& call) {
  const auto x =
      TRY(call.args.integer("x", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const auto y =
      TRY(call.args.integer("y", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    // The right and bottom edges are exclusive, so a point on a shared border belongs to one
    // monitor: with x 0 and width 1920, 1919 is inside and 1920 is the neighbour's. The sum is
    // made in 64 bits because origin plus width could overflow an int.
    if (x >= g.x && x < std::int64_t(g.x) + g.width && y >= g.y && y < std::int64_t(g.y) + g.height)
      return value(monitor_json(monitor));
  }
  return value(nullptr);
}

OpResult cursor_position(OpCall& call) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK gives the pointer in logical desktop coordinates; the calling window's scale factor turns
  // them into physical ones.
  return value(point(x * scale_of(call), y * scale_of(call)));
}

// The origin is that of the window's content, without the window manager's frame, which
// outer_position includes. An unrealized window answers 0, 0.
OpResult inner_position(OpCall& call) {
  GdkWindow* gdk = gtk_widget_get_window(call.window.window);
  int x = 0;
  int y = 0;
  if (gdk) gdk_window_get_origin(gdk, &x, &y);
  return value(point(x * scale_of(call), y * scale_of(call)));
}

// The extents include the title bar and borders the window manager adds. An unrealized window
// gives an all-zero rectangle, which outer_position and outer_size pass on as zeros.
GdkRectangle frame_of(OpCall& call) {
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(call.window.window)) gdk_window_get_frame_extents(gdk, &frame);
  return frame;
}

OpResult outer_position(OpCall& call) {
  const GdkRectangle frame = frame_of(call);
  return value(point(frame.x * scale_of(call), frame.y * scale_of(call)));
}

OpResult inner_size(OpCall& call) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(gtk_of(call), &width, &height);
  return value(size(width * scale_of(call), height * scale_of(call)));
}

OpResult outer_size(OpCall& call) {
  const GdkRectangle frame = frame_of(call);
  return value(size(frame.width * scale_of(call), frame.height * scale_of(call)));
}

OpResult is_decorated(OpCall& call) {
  return value(gtk_window_get_decorated(gtk_of(call)) != FALSE);
}
OpResult is_fullscreen(OpCall& call) {
  return value((state_of(call) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
}
OpResult is_maximized(OpCall& call) {
  return value((state_of(call) & GDK_WINDOW_STATE_MAXIMIZED) != 0);
}
OpResult is_minimized(OpCall& call) {
  return value((state_of(call) & GDK_WINDOW_STATE_ICONIFIED) != 0);
}
OpResult is_focused(OpCall& call) {
  return value(gtk_window_is_active(gtk_of(call)) != FALSE);
}
OpResult is_visible(OpCall& call) {
  return value(gtk_widget_get_visible(call.window.window) != FALSE);
}
// GTK has one switch for resizing and maximising.
OpResult is_resizable(OpCall& call) {
  return value(gtk_window_get_resizable(gtk_of(call)) != FALSE);
}
OpResult is_minimizable(OpCall& call) {
  // GTK has no property for this, so the type hint stands in: a normal window counts as
  // minimizable, a dialog or utility window does not.
  return value(gtk_window_get_type_hint(gtk_of(call)) == GDK_WINDOW_TYPE_HINT_NORMAL);
}
OpResult is_closable(OpCall& call) {
  return value(gtk_window_get_deletable(gtk_of(call)) != FALSE);
}
OpResult is_enabled(OpCall& call) {
  return value(gtk_widget_get_sensitive(call.window.window) != FALSE);
}
OpResult is_always_on_top(OpCall& call) {
  // Either source is enough: the state the window manager reports, or the window's configuration,
  // which answers true even before the window is realized.
  return value((state_of(call) & GDK_WINDOW_STATE_ABOVE) != 0 || call.window.config.always_on_top);
}
OpResult is_skip_taskbar(OpCall& call) {
  return value(gtk_window_get_skip_taskbar_hint(gtk_of(call)) != FALSE);
}
OpResult is_modal(OpCall& call) {
  return value(gtk_window_get_modal(gtk_of(call)) != FALSE);
}
OpResult scale_factor(OpCall& call) {
  return value(scale_of(call));
}

// Dark when the desktop asks applications for a dark variant or its theme is a dark one.
OpResult theme(OpCall&) {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  g_autofree char* name = nullptr;
  // The name comes back as a copy that this function owns, hence g_autofree. The closing nullptr
  // ends the argument list and must stay last.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const std::string theme_name = name ? name : "";
  // Only the end of the name counts, and case matters: "Adwaita-dark" and "Adwaita:dark" are dark,
  // "Darkish" is not.
  const bool dark = prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
  return value(dark ? "dark" : "light");
}

OpResult get_all_windows(OpCall& call) {
  Json labels = Json::array();
  for (const auto& [label, entry] : call.core.windows) labels.push_back(label);
  return value(std::move(labels));
}

OpResult set_focus(OpCall& call) {
  // Presenting does more than move the focus: GTK also shows a hidden window and restores a
  // minimized one.
  gtk_window_present(gtk_of(call));
  return done();
}

OpResult show(OpCall& call) {
  // Hidden and minimized are separate states, so both are undone; showing alone could leave the
  // window minimized.
  gtk_widget_show(call.window.window);
  gtk_window_deiconify(gtk_of(call));
  return done();
}

OpResult hide(OpCall& call) {
  gtk_widget_hide(call.window.window);
  return done();
}

OpResult minimize(OpCall& call) {
  gtk_window_iconify(gtk_of(call));
  return done();
}

OpResult toggle_maximize(OpCall& call) {
  // The state is the last one GDK has heard of, since the window manager applies changes later. An
  // unrealized window reads as not maximized and is asked to maximize.
  if (state_of(call) & GDK_WINDOW_STATE_MAXIMIZED) {
    gtk_window_unmaximize(gtk_of(call));
  } else {
    gtk_window_maximize(gtk_of(call));
  }
  return done();
}

// The window manager moves the window while the first button stays down (as a title bar
// drag does); a call without the button held has nothing to follow.
OpResult start_dragging(OpCall& call) {
  GdkDisplay* display = gtk_widget_get_display(call.window.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* gdk = gtk_widget_get_window(call.window.window);
  if (gdk == nullptr) return std::unexpected(std::string("the window is not shown"));
  GdkModifierType mask{};
  // Reads the buttons as they are now, because the page's call arrives with no GDK event to take
  // them from.
  gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0) return std::unexpected(std::string("no button is pressed"));
  int x = 0;
  int y = 0;
  // The drag needs the pointer's position relative to the desktop, not to the window, and in GDK's
  // own pixels, so nothing is scaled here.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gdk_window_begin_move_drag_for_device(gdk, pointer, 1, x, y, GDK_CURRENT_TIME);
  return done();
}

// The lower bound is the caller's, as positions may be negative and sizes may not: with X11_MIN,
// -40000 becomes -32768; with 1 as the bound, 40000 becomes 32767.
std::int64_t x11_clamped(std::int64_t v, std::int64_t min) {
  return std::clamp(v, min, X11_MAX);
}

OpResult set_position(OpCall& call) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  const auto x = TRY(call.args.integer("x", lo, hi));
  const auto y = TRY(call.args.integer("y", lo, hi));
  // This only asks the window manager, which may place the window elsewhere; unlike set_size, the
  // call does not wait for the outcome.
  gtk_window_move(gtk_of(call), int(x11_clamped(x, X11_MIN)), int(x11_clamped(y, X11_MIN)));
  return done();
}

// A resize of a shown window takes effect when the window manager answers, so the call is
// answered once the window has the new size (a page reading the size next sees it), or after
// RESIZE_WAIT when the window manager holds it at another size.
constexpr guint RESIZE_WAIT_MS = 1000;

// One set_size call still waiting for its answer. It lives on the heap and deletes itself in
// finish(), which the first of three events calls: the wanted size is reached, the window is
// destroyed, or the timeout runs out. The window pointer holds no reference; the "destroy" handler
// ends the wait before it can dangle.
struct PendingResize {
  Responder responder;
  GtkWidget* window;
  int width;
  int height;
  gulong allocated = 0;
  gulong destroyed = 0;
  sys::SourceId timeout;

  // Both handlers and the timer carry `self`, so all three are detached before the delete; one
  // left behind would run on freed memory and answer again. The page gets a plain success
  // whichever event came first. Callers must not touch `self` afterwards.
  static void finish(PendingResize* self) {
    g_signal_handler_disconnect(self->window, self->allocated);
    g_signal_handler_disconnect(self->window, self->destroyed);
    self->timeout.reset();
    self->responder.resolve(nullptr);
    delete self;
  }
  // Compares logical pixels with the clamped size, the one actually asked for; comparing with the
  // page's raw numbers would never match for an oversized request.
  bool reached() const {
    int w = 0;
    int h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return w == width && h == height;
  }
};

OpResult set_size(OpCall& call) {
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  const auto width = TRY(call.args.integer("width", 1, hi));
  const auto height = TRY(call.args.integer("height", 1, hi));
  auto* pending = new PendingResize{call.responder, call.window.window, int(x11_clamped(width, 1)),
                                    int(x11_clamped(height, 1))};
  gtk_window_resize(gtk_of(call), pending->width, pending->height);
  // An unmapped window has no window manager reply to wait for, and one already at the wanted size
  // may get no further allocation, which would hold the answer until the timeout. Nothing is
  // connected yet, so a plain delete is enough.
  if (!gtk_widget_get_mapped(call.window.window) || pending->reached()) {
    delete pending;
    return done();
  }
  // Allocations at other sizes may come first; they are ignored and the wait goes on.
  pending->allocated = g_signal_connect_after(call.window.window, "size-allocate",
                                              G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                                                auto* self = static_cast<PendingResize*>(data);
                                                if (self->reached()) PendingResize::finish(self);
                                              }),
                                              pending);
  pending->destroyed =
      g_signal_connect(call.window.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         PendingResize::finish(static_cast<PendingResize*>(data));
                       }),
                       pending);
  pending->timeout.reset(g_timeout_add(
      RESIZE_WAIT_MS,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<PendingResize*>(data);
        // Returning G_SOURCE_REMOVE already ends this source, so its id is given up first;
        // otherwise the reset in finish() would remove the same source a second time.
        self->timeout.release();
        PendingResize::finish(self);
        return G_SOURCE_REMOVE;
      },
      pending));
  // No value means that the answer comes later, through the responder kept in `pending`.
  return std::nullopt;
}

// The answer goes out first; the window goes once the page call has returned.
OpResult close(OpCall& call) {
  call.responder.resolve(nullptr);
  std::weak_ptr<Core> weak = call.core.self;
  // The task keeps the label and a weak reference, not the entry: by the time it runs, the window
  // or the whole program core may be gone, and then there is nothing to destroy.
  post_main([weak, label = call.window.config.label] {
    if (auto core = weak.lock())
      if (WindowEntry* entry = core->find(label)) gtk_widget_destroy(entry->window);
  });
  // The responder has already answered, so no value is returned here.
  return std::nullopt;
}

constexpr Operation OPERATIONS[] = {
    {"window|title", title},
    {"window|current_monitor", current_monitor},
    {"window|primary_monitor", primary_monitor},
    {"window|available_monitors", available_monitors},
    {"window|monitor_from_point", monitor_from_point},
    {"window|cursor_position", cursor_position},
    {"window|inner_position", inner_position},
    {"window|outer_position", outer_position},
    {"window|inner_size", inner_size},
    {"window|outer_size", outer_size},
    {"window|is_decorated", is_decorated},
    {"window|is_fullscreen", is_fullscreen},
    {"window|is_maximized", is_maximized},
    {"window|is_minimized", is_minimized},
    {"window|is_focused", is_focused},
    {"window|is_visible", is_visible},
    {"window|is_resizable", is_resizable},
    {"window|is_maximizable", is_resizable},
    {"window|is_minimizable", is_minimizable},
    {"window|is_closable", is_closable},
    {"window|is_enabled", is_enabled},
    {"window|is_always_on_top", is_always_on_top},
    {"window|is_skip_taskbar", is_skip_taskbar},
    {"window|is_modal", is_modal},
    {"window|scale_factor", scale_factor},
    {"window|theme", theme},
    {"window|get_all_windows", get_all_windows},
    {"window|set_focus", set_focus},
    {"window|show", show},
    {"window|start_dragging", start_dragging},
    {"window|toggle_maximize", toggle_maximize},
    {"window|hide", hide},
    {"window|minimize", minimize},
    {"window|set_position", set_position},
    {"window|set_size", set_size},
    {"window|close", close},
};

}  // namespace
}  // namespace window_ops

std::span<const Operation> window_operations() {
  return window_ops::OPERATIONS;
}

}  // namespace shell::detail
