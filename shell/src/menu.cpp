// The menu bar: built from its description, one copy per window, with the actions of the
// standard items and the application-wide menu-event handlers.
#include "shell/menu.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "menu_build.hpp"
#include "menu_events.hpp"
#include "windows.hpp"

namespace shell {
namespace detail {

namespace {

// Handlers and the windows hidden by Hide / Hide Others, per application core.
struct MenuState {
  std::vector<menu::MenuEventHandler> handlers;
  std::set<std::string> hidden_by_menu;
};

MenuState& state_of(const Core& core) {
  static std::map<const Core*, MenuState> states;  // main thread only
  return states[&core];
}

}  // namespace

void dispatch_menu_event(Core& core, const std::string& id) {
  AppHandle app = core.handle();
  // A handler may add handlers: walk a copy.
  const auto handlers = state_of(core).handlers;
  for (const auto& handler : handlers) guarded("menu event handler", [&] { handler(app, id); });
}

}  // namespace detail

namespace menu {

using detail::Core;
using detail::WindowEntry;

Item Item::custom(std::string id, std::string text, std::string accelerator, bool enabled) {
  Item item;
  item.kind = Kind::Custom;
  item.id = std::move(id);
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  item.enabled = enabled;
  return item;
}

Item Item::separator() {
  Item item;
  item.kind = Kind::Separator;
  return item;
}

Item Item::of(Standard standard, std::string text) {
  Item item;
  item.kind = Kind::Standard;
  item.standard = standard;
  item.text = std::move(text);
  return item;
}

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<guint> key_of(const std::string& name) {
  if (name.size() == 1) {
    const unsigned char c = name[0];
    if (c < 0x21 || c > 0x7e) return std::nullopt;
    return gdk_unicode_to_keyval(std::tolower(c));
  }
  static const std::map<std::string, guint> NAMED = {
      {"enter", GDK_KEY_Return},  {"return", GDK_KEY_Return}, {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},    {"space", GDK_KEY_space},   {"tab", GDK_KEY_Tab},
      {"delete", GDK_KEY_Delete}, {"backspace", GDK_KEY_BackSpace}, {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down},     {"left", GDK_KEY_Left},     {"right", GDK_KEY_Right},
      {"home", GDK_KEY_Home},     {"end", GDK_KEY_End},       {"plus", GDK_KEY_plus},
      {"pageup", GDK_KEY_Page_Up}, {"pagedown", GDK_KEY_Page_Down}};
  const std::string key = lower(name);
  if (auto it = NAMED.find(key); it != NAMED.end()) return it->second;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    const int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24 && std::to_string(n) == key.substr(1)) return GDK_KEY_F1 + (n - 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(const std::string& text) {
  if (text.empty() || text.size() > 64) return std::unexpected(fmt::format("invalid accelerator \"{}\"", text));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // "Ctrl++" names the plus key: a '+' right after a separator is the key itself.
    if (i == text.size() || (text[i] == '+' && i > start)) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  Accelerator out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string mod = lower(parts[i]);
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control" || mod == "cmd" ||
        mod == "command")
      out.modifiers = GdkModifierType(out.modifiers | GDK_CONTROL_MASK);
    else if (mod == "super" || mod == "meta")
      out.modifiers = GdkModifierType(out.modifiers | GDK_SUPER_MASK);
    else if (mod == "shift")
      out.modifiers = GdkModifierType(out.modifiers | GDK_SHIFT_MASK);
    else if (mod == "alt" || mod == "option")
      out.modifiers = GdkModifierType(out.modifiers | GDK_MOD1_MASK);
    else
      return std::unexpected(fmt::format("invalid accelerator \"{}\": unknown modifier \"{}\"", text, parts[i]));
  }
  auto key = parts.empty() ? std::nullopt : key_of(parts.back());
  if (!key) return std::unexpected(fmt::format("invalid accelerator \"{}\": unknown key", text));
  out.key = *key;
  return out;
}

std::expected<void, std::string> validate(const std::vector<Submenu>& menus) {
  std::set<std::string> ids;
  for (const auto& submenu : menus) {
    for (const auto& item : submenu.items) {
      if (item.kind != Item::Kind::Custom) continue;
      if (item.id.empty()) return std::unexpected(fmt::format("a custom item in menu \"{}\" has no id", submenu.title));
      if (!ids.insert(item.id).second) return std::unexpected(fmt::format("duplicate menu item id \"{}\"", item.id));
      if (!item.accelerator.empty()) {
        if (auto parsed = parse_accelerator(item.accelerator); !parsed) return std::unexpected(parsed.error());
      }
    }
  }
  return {};
}

namespace {

constexpr const char* MENU_BAR_KEY = "shell-menu-bar";
constexpr const char* ACCEL_GROUP_KEY = "shell-menu-accel-group";

struct Activation {
  std::weak_ptr<Core> core;
  std::string window;
  Item item;
};

// The web view's own key for an editing command, shown beside its item.
Accelerator standard_key(Standard standard) {
  const auto ctrl = GDK_CONTROL_MASK;
  switch (standard) {
    case Standard::Undo: return {GDK_KEY_z, ctrl};
    case Standard::Redo: return {GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
    case Standard::Cut: return {GDK_KEY_x, ctrl};
    case Standard::Copy: return {GDK_KEY_c, ctrl};
    case Standard::Paste: return {GDK_KEY_v, ctrl};
    case Standard::SelectAll: return {GDK_KEY_a, ctrl};
    case Standard::Minimize: return {GDK_KEY_m, ctrl};
    case Standard::CloseWindow: return {GDK_KEY_w, ctrl};
    default: return {};
  }
}

void show_about(Core& core, WindowEntry* parent) {
  const Identity& identity = core.context.identity;
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), identity.product_name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), identity.version.c_str());
  if (!identity.description.empty())
    gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dialog), identity.description.c_str());
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(parent->window));
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void run_standard(Core& core, const std::string& label, Standard standard) {
  WindowEntry* entry = core.find(label);
  auto& hidden = detail::state_of(core).hidden_by_menu;
  const char* editing = nullptr;
  switch (standard) {
    case Standard::About: show_about(core, entry); return;
    case Standard::Undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
    case Standard::Redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
    case Standard::Cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
    case Standard::Copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
    case Standard::Paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
    case Standard::SelectAll: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case Standard::Minimize:
      if (entry) gtk_window_iconify(GTK_WINDOW(entry->window));
      return;
    case Standard::CloseWindow:
      // As the window manager's close: the window's close listeners decide.
      if (entry) gtk_window_close(GTK_WINDOW(entry->window));
      return;
    case Standard::Hide:
    case Standard::HideOthers:
      for (auto& [other, window] : core.windows) {
        if (standard == Standard::HideOthers && other == label) continue;
        if (!gtk_widget_get_visible(window->window)) continue;
        hidden.insert(other);
        gtk_widget_hide(window->window);
      }
      return;
    case Standard::ShowAll:
      for (const auto& other : hidden) {
        if (WindowEntry* window = core.find(other)) gtk_widget_show(window->window);
      }
      hidden.clear();
      return;
  }
  if (entry && editing) webkit_web_view_execute_editing_command(entry->view, editing);
}

void on_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  auto core = activation->core.lock();
  if (!core) return;
  if (activation->item.kind == Item::Kind::Standard) {
    detail::guarded("standard menu item", [&] { run_standard(*core, activation->window, activation->item.standard); });
  } else {
    detail::dispatch_menu_event(*core, activation->item.id);
  }
}

// A label that shows the keys of `item` beside its text; with `icon`, the icon before both.
GtkWidget* item_content(GtkWidget* widget, const Item& item, GtkWidget** accel_label) {
  GtkWidget* label = gtk_accel_label_new(item.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
  *accel_label = label;
  if (!item.icon) return label;
  int width = 16, height = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
  // Fits the image into the menu's icon square, keeping its proportions.
  const int source_width = gdk_pixbuf_get_width(item.icon.get());
  const int source_height = gdk_pixbuf_get_height(item.icon.get());
  if (source_width >= source_height)
    height = std::max(1, source_height * width / source_width);
  else
    width = std::max(1, source_width * height / source_height);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(item.icon.get(), width, height, GDK_INTERP_BILINEAR);
  GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
  g_object_unref(scaled);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  return box;
}

// The keys of an item: working ones where a bar's accelerator group holds them, else only shown.
void add_keys(GtkWidget* widget, GtkWidget* label, const Item& item, GtkAccelGroup* accel_group) {
  Accelerator key;
  bool shown_only = accel_group == nullptr;
  if (item.kind == Item::Kind::Custom && !item.accelerator.empty()) {
    auto parsed = parse_accelerator(item.accelerator);
    if (!parsed) return;
    key = *parsed;
  } else if (item.kind == Item::Kind::Standard) {
    key = standard_key(item.standard);
    // The web view handles the editing keys itself, so the page sees them first.
    shown_only = shown_only || !(item.standard == Standard::Minimize || item.standard == Standard::CloseWindow);
  }
  if (key.key == 0) return;
  if (shown_only)
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key.key, key.modifiers);
  else
    gtk_widget_add_accelerator(widget, "activate", accel_group, key.key, key.modifiers, GTK_ACCEL_VISIBLE);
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
  std::vector<Item> items;   // the top-level items of a bar made from a flat page menu
  bool flat = false;
  std::uint64_t source = 0;  // the page menu that is the whole bar (0: none)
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

  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* box = child;
  if (child == GTK_WIDGET(entry.view)) {
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref(entry.view);
    gtk_container_remove(GTK_CONTAINER(window), child);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(entry.view), TRUE, TRUE, 0);
    g_object_unref(entry.view);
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
  GtkAccelGroup* accel_group = gtk_accel_group_new();
  GtkWidget* bar = nullptr;
  if (state.flat) {
    bar = gtk_menu_bar_new();
    for (const auto& item : state.items)
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), detail::build_menu_item(core, window, item, accel_group));
    g_signal_connect(bar, "button-release-event", G_CALLBACK(on_bar_release), nullptr);
  } else {
    bar = build_submenu_bar(core, window, state.menus, accel_group);
  }
  gtk_widget_show_all(bar);
  install_bar(entry, bar, accel_group);
  g_object_unref(accel_group);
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

std::string_view standard_name(Standard standard) {
  switch (standard) {
    case Standard::About: return "about";
    case Standard::Hide: return "hide";
    case Standard::HideOthers: return "hide_others";
    case Standard::ShowAll: return "show_all";
    case Standard::Undo: return "undo";
    case Standard::Redo: return "redo";
    case Standard::Cut: return "cut";
    case Standard::Copy: return "copy";
    case Standard::Paste: return "paste";
    case Standard::SelectAll: return "select_all";
    case Standard::Minimize: return "minimize";
    case Standard::CloseWindow: return "close_window";
  }
  return "";
}

std::vector<Item> default_items() {
  return {Item::of(Standard::Undo, "Undo"),           Item::of(Standard::Redo, "Redo"),
          Item::separator(),                          Item::of(Standard::Cut, "Cut"),
          Item::of(Standard::Copy, "Copy"),           Item::of(Standard::Paste, "Paste"),
          Item::of(Standard::SelectAll, "Select All"), Item::separator(),
          Item::of(Standard::Minimize, "Minimize"),   Item::of(Standard::CloseWindow, "Close Window")};
}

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

void on_menu_event(const AppHandle& app, MenuEventHandler handler) {
  auto core = detail::core_of(app);
  app.run_on_main([core, handler = std::move(handler)] { detail::state_of(*core).handlers.push_back(handler); });
}

}  // namespace menu

namespace detail {

using menu::BarState;

GtkWidget* build_menu_item(const std::shared_ptr<Core>& core, const std::string& window, const menu::Item& item,
                           GtkAccelGroup* accel_group) {
  if (item.kind == menu::Item::Kind::Separator) return gtk_separator_menu_item_new();
  const bool check = item.kind == menu::Item::Kind::Custom && item.checked.has_value();
  GtkWidget* widget = check ? gtk_check_menu_item_new() : gtk_menu_item_new();
  GtkWidget* label = nullptr;
  gtk_container_add(GTK_CONTAINER(widget), menu::item_content(widget, item, &label));
  gtk_widget_set_sensitive(widget, item.enabled);
  // Set before the handler is connected: setting the state activates the item.
  if (check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
  auto* activation = new menu::Activation{core, window, item};
  g_signal_connect_data(widget, "activate", G_CALLBACK(menu::on_activate), activation,
                        [](gpointer data, GClosure*) { delete static_cast<menu::Activation*>(data); },
                        GConnectFlags(0));
  menu::add_keys(widget, label, item, accel_group);
  return widget;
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

}  // namespace detail
}  // namespace shell
