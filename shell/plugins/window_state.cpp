// Window state: saves each window's size, position, maximized, visible, decorations and full
// screen state to "<config dir>/.window-state.json" when it closes and when the app exits, and
// restores it when the window is created again. The file is read once, on the main thread
// when the first window is created, within the bounds of window_state_file.hpp.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "shell/internal/windows.hpp"
#include "shell/internal/plugin_util.hpp"
#include "shell/plugins.hpp"
#include "window_state_file.hpp"

namespace shell::plugins {

namespace {

constexpr const char* FILE_NAME = ".window-state.json";

struct State {
  WindowStateFlags flags;
  std::set<std::string> deny;
  Json saved = Json::object();
  bool loaded = false;
};

std::string state_path(const AppHandle& app) {
  return app.config_dir() + "/" + FILE_NAME;
}

void load(State& state, const AppHandle& app) {
  if (state.loaded) return;
  state.loaded = true;
  const std::string path = state_path(app);
  auto saved = load_window_states(path);
  if (saved) {
    state.saved = std::move(*saved);
  } else {
    warn(fmt::format("Window state {} ignored ({}); windows start with their default size and place",
                     quoted(path), saved.error()));
  }
}

void capture(State& state, detail::Core& core, const std::string& label) {
  detail::WindowEntry* entry = core.find(label);
  if (entry == nullptr || state.deny.contains(label)) return;
  GtkWindow* window = GTK_WINDOW(entry->window);
  GdkWindow* gdk = gtk_widget_get_window(entry->window);
  const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const bool maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
  const bool fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  Json record =
      state.saved.contains(label) && state.saved[label].is_object() ? state.saved[label] : Json::object();
  // Size and position of a maximized or full-screen window are not its normal ones: keep the
  // last normal ones.
  if (!maximized && !fullscreen) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    if (state.flags.size) {
      record["width"] = width;
      record["height"] = height;
    }
    if (state.flags.position) {
      record["x"] = x;
      record["y"] = y;
    }
  }
  if (state.flags.maximized) record["maximized"] = maximized;
  if (state.flags.fullscreen) record["fullscreen"] = fullscreen;
  if (state.flags.visible) record["visible"] = static_cast<bool>(gtk_widget_get_visible(entry->window));
  if (state.flags.decorations) record["decorated"] = static_cast<bool>(gtk_window_get_decorated(window));
  state.saved[label] = std::move(record);
}

std::expected<void, std::string> save(State& state, const AppHandle& app, const detail::Core& core) {
  std::set<std::string> live;
  for (const auto& [label, entry] : core.windows) live.insert(label);
  auto text = encode_window_states(state.saved, live);
  if (!text) {
    warn(fmt::format("Window state not saved: {}", text.error()));
    return std::unexpected(text.error());
  }
  const std::string dir = app.config_dir();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)  // read-only home: nothing is kept
    return std::unexpected(fmt::format("cannot create {}: {}", quoted(dir), g_strerror(errno)));
  return replace_file(state_path(app), *text, 0600);
}

void restore(State& state, detail::Core& core, const std::string& label) {
  detail::WindowEntry* entry = core.find(label);
  if (entry == nullptr || state.deny.contains(label) || !state.saved.contains(label)) return;
  const Json& record = state.saved[label];
  if (!record.is_object()) return;
  GtkWindow* window = GTK_WINDOW(entry->window);
  auto number = [&](const char* key) -> std::optional<int> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  if (state.flags.decorations) {
    if (auto d = flag("decorated")) gtk_window_set_decorated(window, *d);
  }
  // X11 holds positions in 16 signed bits and sizes in 15: a value beyond them would wrap
  // around, so it is kept at the edge of the range and the placement check takes it from there.
  if (state.flags.size) {
    auto w = number("width"), h = number("height");
    if (w && h && *w > 0 && *h > 0) gtk_window_resize(window, std::min(*w, 32767), std::min(*h, 32767));
  }
  if (state.flags.position) {
    auto x = number("x"), y = number("y");
    if (x && y) {
      const int left = std::clamp(*x, -32768, 32767), top = std::clamp(*y, -32768, 32767);
      gtk_window_move(window, left, top);
      detail::set_restored_position(entry->window, left, top);
    }
  }
  // Until the window manager confirms them, these states are only requests: marked so that a
  // check of the window's state made before then sees them.
  if (state.flags.maximized && flag("maximized").value_or(false)) {
    gtk_window_maximize(window);
    g_object_set_data(G_OBJECT(window), detail::MAXIMIZE_REQUESTED_KEY, GINT_TO_POINTER(1));
  }
  if (state.flags.fullscreen && flag("fullscreen").value_or(false)) {
    gtk_window_fullscreen(window);
    g_object_set_data(G_OBJECT(window), detail::FULLSCREEN_REQUESTED_KEY, GINT_TO_POINTER(1));
  }
  // A window saved visible is shown; a hidden one is left as the program creates it.
  if (state.flags.visible && flag("visible").value_or(false)) gtk_widget_show(entry->window);
}

// The registered plug-in's state, for the page operations (main thread only).
std::weak_ptr<State> active_state;

}  // namespace

std::string window_state_file_name() {
  return FILE_NAME;
}

std::expected<void, std::string> window_state_restore(const AppHandle& app, const std::string& label) {
  const auto state = active_state.lock();
  if (!state) return std::unexpected(std::string("window state is not kept"));
  auto core = detail::core_of(app);
  if (core->find(label) == nullptr) return std::unexpected(fmt::format("window {} not found", label));
  load(*state, app);
  restore(*state, *core, label);
  return {};
}

std::expected<void, std::string> window_state_save(const AppHandle& app) {
  const auto state = active_state.lock();
  if (!state) return std::unexpected(std::string("window state is not kept"));
  load(*state, app);
  auto core = detail::core_of(app);
  for (auto& [label, entry] : core->windows) capture(*state, *core, label);
  return save(*state, app, *core);
}

Plugin window_state(WindowStateFlags flags, std::set<std::string> deny) {
  auto state = std::make_shared<State>();
  active_state = state;
  state->flags = flags;
  state->deny = std::move(deny);
  Plugin plugin;
  plugin.name = "window-state";
  plugin.on_window_created = [state](AppHandle& app, const std::string& label) {
    load(*state, app);
    auto core = detail::core_of(app);
    restore(*state, *core, label);
    app.on_window_event(label, [state, app, core](WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::CloseRequested && !event.prevent_close) {
        capture(*state, *core, event.window);
        (void)save(*state, app, *core);
      }
    });
  };
  plugin.on_run_event = [state](AppHandle& app, RunEvent& event) {
    if (event.kind != RunEvent::Kind::Exit) return;
    load(*state, app);
    auto core = detail::core_of(app);
    for (auto& [label, entry] : core->windows) capture(*state, *core, label);
    (void)save(*state, app, *core);
  };
  return plugin;
}

}  // namespace shell::plugins
