// Menu bars: one per window, built from its description (the program's menus, or the items of
// a page menu), rebuilt whole after every change, with the view of the window moved below it.
#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "shell/internal/menu_build.hpp"
#include "shell/internal/windows.hpp"

namespace shell::menu {

using detail::Core;
using detail::WindowEntry;

namespace {

constexpr const char* MENU_BAR_KEY = "shell-menu-bar";
constexpr const char* ACCEL_GROUP_KEY = "shell-menu-accel-group";
constexpr const char* HELD_KEYS_KEY = "shell-menu-held-keys";
constexpr const char* KEYS_AFTER_PAGE_KEY = "shell-menu-keys-after-page";
constexpr const char* VIEW_KEYS_KEY = "shell-menu-view-keys";

// The keys held down in a window, each with the time of its first press. A held key repeats
// (the X server sends more presses, also when a loaded machine delays the release of a short
// press) and GTK activates an accelerator on every press; the items' activation looks here so
// that one press of a key is one activation.
struct HeldKeys {
  std::map<guint16, guint32> first_press;
  // The time of each key's last release: the web view hands a key it did not use back to the
  // window after the page had it, which on a loaded machine is after the key's release. That
  // press is not held.
  std::map<guint16, guint32> released;
};

// Connected before GTK's own handling of the window's keys (accelerators first, then the view).
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* held = static_cast<HeldKeys*>(data);
  const auto released = held->released.find(event->hardware_keycode);
  // X server times are milliseconds that wrap around: compared by their difference.
  if (released != held->released.end() && static_cast<gint32>(event->time - released->second) <= 0)
    return FALSE;
  held->first_press.try_emplace(event->hardware_keycode, event->time);
  return FALSE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* held = static_cast<HeldKeys*>(data);
  held->first_press.erase(event->hardware_keycode);
  held->released[event->hardware_keycode] = event->time;
  return FALSE;
}

// A release that happens elsewhere is not seen here.
gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  static_cast<HeldKeys*>(data)->first_press.clear();
  return FALSE;
}

void watch_held_keys(GtkWindow* window) {
  if (g_object_get_data(G_OBJECT(window), HELD_KEYS_KEY) != nullptr) return;
  auto* held = new HeldKeys();
  g_object_set_data_full(G_OBJECT(window), HELD_KEYS_KEY, held,
                         [](gpointer data) { delete static_cast<HeldKeys*>(data); });
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), held);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key_release), held);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), held);
}

// The keys a press may stand for, as GTK's own accelerators match them: the key as typed, then
// the hardware key's unshifted key in each keyboard layout, the active one first. Ctrl+Z typed
// while a layout without Latin letters is active is Ctrl+Z of the layout that has them.
std::vector<guint> keys_of(GdkDisplay* display, const GdkEventKey& event) {
  std::vector<guint> keys;
  const auto add = [&](guint key) {
    key = gdk_keyval_to_lower(key);
    if (key != 0 && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  add(event.keyval);
  g_autofree GdkKeymapKey* entries = nullptr;
  g_autofree guint* keyvals = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keycode(gdk_keymap_get_for_display(display), event.hardware_keycode,
                                          &entries, &keyvals, &count))
    return keys;
  for (const bool active : {true, false}) {
    for (gint i = 0; i < count; ++i) {
      if (entries[i].level == 0 && (entries[i].group == event.group) == active) add(keyvals[i]);
    }
  }
  return keys;
}

// Runs the item whose key the page and the web view left. The web view takes every key first
// and hands back the ones neither used (a second pass of the same event, which reaches the
// handlers connected after its own); a key the page used never comes here.
gboolean on_key_left_by_page(GtkWidget* view, GdkEventKey* event, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(view);
  auto* bar_keys = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), ACCEL_GROUP_KEY));
  auto* after_page =
      bar_keys ? static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(bar_keys), KEYS_AFTER_PAGE_KEY))
               : nullptr;
  if (after_page == nullptr) return FALSE;
  const auto mods = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
  for (const guint key : keys_of(gtk_widget_get_display(view), *event)) {
    if (!gtk_accelerator_valid(key, mods)) continue;
    g_autofree gchar* name = gtk_accelerator_name(key, mods);
    if (gtk_accel_group_activate(after_page, g_quark_from_string(name), G_OBJECT(window), key, mods))
      return TRUE;
  }
  return FALSE;
}

void watch_keys_left_by_page(WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), VIEW_KEYS_KEY) != nullptr) return;
  g_object_set_data(G_OBJECT(view), VIEW_KEYS_KEY, GINT_TO_POINTER(1));
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_left_by_page), nullptr);
}

GtkWidget* build_submenu_bar(const std::shared_ptr<Core>& core, const std::string& window,
                             const std::vector<Submenu>& menus, GtkAccelGroup* accel_group) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    gtk_widget_set_sensitive(top, submenu.enabled);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
    for (const auto& item : submenu.items)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), detail::build_menu_item(core, window, item, accel_group));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// What a window's menu bar shows, kept on the window so that it can be rebuilt after a change
// and goes with the window.
struct BarState {
  std::vector<Submenu> menus;
  std::vector<Item> items;  // the top-level items of a bar made from a flat page menu
  bool flat = false;
  std::uint64_t source = 0;       // the page menu that is the whole bar (0: none)
  std::uint64_t help_source = 0;  // the page menu whose items fill "Help" (0: none)
};

constexpr const char* BAR_STATE_KEY = "shell-menu-bar-state";

BarState* bar_state(WindowEntry& entry) {
  return static_cast<BarState*>(g_object_get_data(G_OBJECT(entry.window), BAR_STATE_KEY));
}

// Puts `bar` above the window's web view, moving the view into a vertical box the first time.
void install_bar(WindowEntry& entry, GtkWidget* bar, GtkAccelGroup* accel_group) {
  GtkWindow* window = GTK_WINDOW(entry.window);
  // The old bar goes first: its items' key labels still watch the old accelerator group.
  if (auto* old_bar = static_cast<GtkWidget*>(g_object_steal_data(G_OBJECT(window), MENU_BAR_KEY)))
    gtk_widget_destroy(old_bar);
  if (auto* old_group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), ACCEL_GROUP_KEY)))
    gtk_window_remove_accel_group(window, old_group);
  gtk_window_add_accel_group(window, accel_group);
  g_object_set_data_full(G_OBJECT(window), ACCEL_GROUP_KEY, g_object_ref(accel_group), g_object_unref);
  watch_held_keys(window);
  watch_keys_left_by_page(entry.view);

  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* box = child;
  if (child == entry.content) {
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    const auto content = sys::retain(entry.content);  // kept alive while it moves into the box
    gtk_container_remove(GTK_CONTAINER(window), child);
    gtk_box_pack_end(GTK_BOX(box), content.get(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
  }
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  g_object_set_data(G_OBJECT(window), MENU_BAR_KEY, bar);
}

// A top-level item without a menu acts on a plain click. GTK's bar keeps a quickly released
// item only selected (a quick click opens a menu and leaves it open), which would ask users
// to press twice or hold the button.
gboolean on_bar_release(GtkWidget* bar, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWidget* item = gtk_get_event_widget(reinterpret_cast<GdkEvent*>(event));
  while (item != nullptr && gtk_widget_get_parent(item) != bar) item = gtk_widget_get_parent(item);
  if (item == nullptr || !GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item) ||
      gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) != nullptr || !gtk_widget_is_sensitive(item))
    return FALSE;
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(bar), item, TRUE);
  return TRUE;
}

// Builds the window's bar from `state` and shows it in place of the one before.
void show_bar(const std::shared_ptr<Core>& core, WindowEntry& entry, BarState state) {
  const std::string& window = entry.config.label;
  const auto accel_group = sys::adopt(gtk_accel_group_new());
  GtkWidget* bar = nullptr;
  if (state.flat) {
    bar = gtk_menu_bar_new();
    for (const auto& item : state.items)
      gtk_menu_shell_append(GTK_MENU_SHELL(bar),
                            detail::build_menu_item(core, window, item, accel_group.get()));
    g_signal_connect(bar, "button-release-event", G_CALLBACK(on_bar_release), nullptr);
  } else {
    bar = build_submenu_bar(core, window, state.menus, accel_group.get());
  }
  gtk_widget_show_all(bar);
  install_bar(entry, bar, accel_group.get());
  g_object_set_data_full(G_OBJECT(entry.window), BAR_STATE_KEY, new BarState(std::move(state)),
                         [](gpointer data) { delete static_cast<BarState*>(data); });
}

Submenu* help_menu(BarState& state) {
  if (state.flat) return nullptr;
  for (auto& submenu : state.menus)
    if (submenu.title == "Help") return &submenu;
  return nullptr;
}

}  // namespace

std::expected<void, std::string> set_menu_bar(const AppHandle& app, const std::vector<Submenu>& menus,
                                              const std::vector<std::string>& windows) {
  auto core = detail::core_of(app);
  if (auto valid = validate(menus); !valid) return valid;
  for (const auto& label : windows) {
    if (core->find(label) == nullptr) return std::unexpected(fmt::format("window {} not found", label));
  }
  for (const auto& label : windows) show_bar(core, *core->find(label), BarState{.menus = menus});
  return {};
}

}  // namespace shell::menu

namespace shell::detail {

using menu::BarState;

GtkAccelGroup* keys_after_page(GtkAccelGroup* bar_keys) {
  auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(bar_keys), menu::KEYS_AFTER_PAGE_KEY));
  if (group != nullptr) return group;
  group = gtk_accel_group_new();
  g_object_set_data_full(G_OBJECT(bar_keys), menu::KEYS_AFTER_PAGE_KEY, group, g_object_unref);
  return group;
}

bool is_repeated_key_press(GtkWidget* window, const GdkEventKey& event) {
  const auto* held =
      static_cast<const menu::HeldKeys*>(g_object_get_data(G_OBJECT(window), menu::HELD_KEYS_KEY));
  if (held == nullptr) return false;
  const auto first = held->first_press.find(event.hardware_keycode);
  // The first press itself may come twice: the web view hands a key it did not use back to
  // the window.
  return first != held->first_press.end() && first->second != event.time;
}

std::vector<std::string> windows_with_menu_bar(Core& core) {
  std::vector<std::string> out;
  for (auto& [label, entry] : core.windows)
    if (menu::bar_state(*entry) != nullptr) out.push_back(label);
  return out;
}

std::expected<void, std::string> set_page_menu_bar(Core& core, const std::string& window, std::uint64_t menu,
                                                   const std::vector<menu::Item>& items) {
  WindowEntry* entry = core.find(window);
  if (entry == nullptr) return std::unexpected(fmt::format("window {} not found", window));
  menu::show_bar(core.self.lock(), *entry, BarState{.items = items, .flat = true, .source = menu});
  return {};
}

std::expected<void, std::string> set_page_help_menu(Core& core, const std::string& window, std::uint64_t menu,
                                                    const std::vector<menu::Item>& items) {
  WindowEntry* entry = core.find(window);
  BarState* current = entry ? menu::bar_state(*entry) : nullptr;
  if (current == nullptr) return std::unexpected(std::string("the window has no menu bar"));
  BarState next = *current;
  menu::Submenu* help = menu::help_menu(next);
  if (help == nullptr) return std::unexpected(std::string("the window's menu bar has no Help menu"));
  help->items = items;
  next.help_source = menu;
  menu::show_bar(core.self.lock(), *entry, std::move(next));
  return {};
}

void page_menu_changed(Core& core, std::uint64_t menu, const std::vector<menu::Item>& items) {
  for (const auto& label : windows_with_menu_bar(core)) {
    WindowEntry* entry = core.find(label);
    const BarState& state = *menu::bar_state(*entry);
    if (state.source == menu) {
      (void)set_page_menu_bar(core, label, menu, items);
    } else if (state.help_source == menu) {
      (void)set_page_help_menu(core, label, menu, items);
    }
  }
}

void page_menu_dropped(Core& core, std::uint64_t menu) {
  for (const auto& label : windows_with_menu_bar(core)) {
    BarState& state = *menu::bar_state(*core.find(label));
    if (state.source == menu) state.source = 0;
    if (state.help_source == menu) state.help_source = 0;
  }
}

}  // namespace shell::detail
