// Window state: saves each window's size, position, maximized, visible, decorations and full
// screen state to "<config dir>/.window-state.json" when it closes and when the app exits, and
// restores it when the window is created again.
#include <fmt/format.h>

#include "plugin_util.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

constexpr const char* FILE_NAME = ".window-state.json";

struct State {
  WindowStateFlags flags;
  std::set<std::string> deny;
  Json saved = Json::object();
  bool loaded = false;
};

std::string state_path(const AppHandle& app) { return app.config_dir() + "/" + FILE_NAME; }

void load(State& state, const AppHandle& app) {
  if (state.loaded) return;
  state.loaded = true;
  gchar* text = nullptr;
  if (g_file_get_contents(state_path(app).c_str(), &text, nullptr, nullptr)) {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_object()) state.saved = std::move(parsed);
    g_free(text);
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
  Json record = state.saved.contains(label) && state.saved[label].is_object() ? state.saved[label] : Json::object();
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

void save(State& state, const AppHandle& app) {
  const std::string dir = app.config_dir();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return;  // read-only home: nothing is kept
  (void)replace_file(state_path(app), state.saved.dump(2), 0600);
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
  if (state.flags.size) {
    auto w = number("width"), h = number("height");
    if (w && h && *w > 0 && *h > 0) gtk_window_resize(window, *w, *h);
  }
  if (state.flags.position) {
    auto x = number("x"), y = number("y");
    if (x && y) gtk_window_move(window, *x, *y);
  }
  if (state.flags.maximized && flag("maximized").value_or(false)) gtk_window_maximize(window);
  if (state.flags.fullscreen && flag("fullscreen").value_or(false)) gtk_window_fullscreen(window);
  // A window saved visible is shown; a hidden one is left as the program creates it.
  if (state.flags.visible && flag("visible").value_or(false)) gtk_widget_show(entry->window);
}

}  // namespace

Plugin window_state(WindowStateFlags flags, std::set<std::string> deny) {
  auto state = std::make_shared<State>();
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
        save(*state, app);
      }
    });
  };
  plugin.on_run_event = [state](AppHandle& app, RunEvent& event) {
    if (event.kind != RunEvent::Kind::Exit) return;
    load(*state, app);
    auto core = detail::core_of(app);
    for (auto& [label, entry] : core->windows) capture(*state, *core, label);
    save(*state, app);
  };
  return plugin;
}

}  // namespace shell::plugins
