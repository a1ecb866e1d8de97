// Menu descriptions and their items: accelerators, the checks of a description, the one
// builder of item widgets with the actions of the standard items, and the application-wide
// menu-event handlers. The bars that show them are in menu_bar.cpp.
#include "shell/menu.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "shell/internal/menu_build.hpp"
#include "menu_events.hpp"
#include "shell/internal/windows.hpp"
#include "shell/tray.hpp"
#include "common/try.hpp"

namespace shell {
namespace detail {

namespace {

// Handlers and the windows hidden by Hide / Hide Others, per application core.
struct MenuState {
  // Appended to by on_menu_event and emptied nowhere here, so handlers run in the order they were
  // added, and one added twice runs twice per event.
  std::vector<menu::MenuEventHandler> handlers;
  // Labels rather than pointers: a window that closes while hidden leaves just a name behind,
  // which Show All looks up and skips.
  std::set<std::string> hidden_by_menu;
};

// The first call for a core creates its empty state. References into a std::map stay valid while
// other cores are added, so run_standard can hold one across its whole run.
MenuState& state_of(const Core& core) {
  static std::map<const Core*, MenuState> states;  // main thread only
  return states[&core];
}

}  // namespace

// Each handler gets the id of each custom item and picks out its own. One added during the walk
// first runs at the next event.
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

// Nothing is checked here: an empty id, a repeated id or an unreadable accelerator is found by
// validate. An empty accelerator means the item has no key.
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

// A standard item carries no id, since its activation goes to run_standard and not to the
// menu-event handlers; its key comes from standard_key.
Item Item::of(Standard standard, std::string text) {
  Item item;
  item.kind = Kind::Standard;
  item.standard = standard;
  item.text = std::move(text);
  return item;
}

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f may be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Tries a single character, then the named keys, then F1 to F24. A result of nullopt makes
// parse_accelerator report an unknown key.
std::optional<guint> key_of(const std::string& name) {
  if (name.size() == 1) {
    const unsigned char c = name[0];
    // Printable ASCII without the space, which has to be written as "Space".
    if (c < 0x21 || c > 0x7e) return std::nullopt;
    // Lowercased so that "Ctrl+Z" and "Ctrl+z" are the same key; a capital letter does not imply
    // Shift, which must be named as a modifier.
    return gdk_unicode_to_keyval(std::tolower(c));
  }
  static const std::map<std::string, guint> NAMED = {{"enter", GDK_KEY_Return},
                                                     {"return", GDK_KEY_Return},
                                                     {"escape", GDK_KEY_Escape},
                                                     {"esc", GDK_KEY_Escape},
                                                     {"space", GDK_KEY_space},
                                                     {"tab", GDK_KEY_Tab},
                                                     {"delete", GDK_KEY_Delete},
                                                     {"backspace", GDK_KEY_BackSpace},
                                                     {"up", GDK_KEY_Up},
                                                     {"down", GDK_KEY_Down},
                                                     {"left", GDK_KEY_Left},
                                                     {"right", GDK_KEY_Right},
                                                     {"home", GDK_KEY_Home},
                                                     {"end", GDK_KEY_End},
                                                     {"plus", GDK_KEY_plus},
                                                     {"pageup", GDK_KEY_Page_Up},
                                                     {"pagedown", GDK_KEY_Page_Down}};
  const std::string key = lower(name);
  if (auto it = NAMED.find(key); it != NAMED.end()) return it->second;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    const int n = std::atoi(key.c_str() + 1);
    // Comparing the number's text with the input rejects what atoi lets through: "f05" gives 5,
    // but "5" is not "05", and "f1x" gives 1, but "1" is not "1x". The GDK values of the function
    // keys are consecutive, so F12 is F1 + 11.
    if (n >= 1 && n <= 24 && std::to_string(n) == key.substr(1)) return GDK_KEY_F1 + (n - 1);
  }
  return std::nullopt;
}

}  // namespace

// Splits the text at '+', reads the last part as the key and the ones before it as modifiers,
// ignoring case. "CmdOrCtrl+Shift+S" becomes the key s with the Control and Shift masks.
std::expected<Accelerator, std::string> parse_accelerator(const std::string& text) {
  // An empty text is an error here, so validate and add_keys test for it first and treat it as an
  // item without a key.
  if (text.empty() || text.size() > 64)
    return std::unexpected(fmt::format("invalid accelerator \"{}\"", text));
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the end to push the last part. In "Ctrl++" the '+' at 4 ends "Ctrl" and
  // sets start to 5; the '+' at 5 is not beyond start, so it stays and is pushed as the key "+" at
  // the end. "Ctrl+" leaves an empty last part, which key_of refuses.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // "Ctrl++" names the plus key: a '+' right after a separator is the key itself.
    if (i == text.size() || (text[i] == '+' && i > start)) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  Accelerator out;
  // Leaves out the last part, the key. A modifier named twice does no harm, as the masks are
  // combined with OR.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string mod = lower(parts[i]);
    // The Cmd spellings give Control, so "Cmd+S" and "Ctrl+S" are one accelerator; the Super key
    // has to be asked for as "Super" or "Meta".
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control" ||
        mod == "cmd" || mod == "command")
      out.modifiers = GdkModifierType(out.modifiers | GDK_CONTROL_MASK);
    else if (mod == "super" || mod == "meta")
      out.modifiers = GdkModifierType(out.modifiers | GDK_SUPER_MASK);
    else if (mod == "shift")
      out.modifiers = GdkModifierType(out.modifiers | GDK_SHIFT_MASK);
    else if (mod == "alt" || mod == "option")
      out.modifiers = GdkModifierType(out.modifiers | GDK_MOD1_MASK);
    else
      return std::unexpected(
          fmt::format("invalid accelerator \"{}\": unknown modifier \"{}\"", text, parts[i]));
  }
  // The last part is not tried as a modifier, so "Ctrl" alone fails as an unknown key.
  auto key = parts.empty() ? std::nullopt : key_of(parts.back());
  if (!key) return std::unexpected(fmt::format("invalid accelerator \"{}\": unknown key", text));
  out.key = *key;
  return out;
}

// Stops at the first problem found. Ids must be unique over all the menus, not just within one,
// because a handler receives the id alone. Two items with the same accelerator are accepted.
std::expected<void, std::string> validate(const std::vector<Submenu>& menus) {
  std::set<std::string> ids;
  for (const auto& submenu : menus) {
    for (const auto& item : submenu.items) {
      if (item.kind != Item::Kind::Custom) continue;
      if (item.id.empty())
        return std::unexpected(fmt::format("a custom item in menu \"{}\" has no id", submenu.title));
      if (!ids.insert(item.id).second)
        return std::unexpected(fmt::format("duplicate menu item id \"{}\"", item.id));
      if (!item.accelerator.empty()) TRY(parse_accelerator(item.accelerator));
    }
  }
  return {};
}

namespace {

// What a built widget needs when it is activated. It holds its own copy of the item, so the
// description it was built from may change or go away.
struct Activation {
  // Weak, so that a widget does not keep the core alive; on_activate does nothing once the core is
  // gone.
  std::weak_ptr<Core> core;
  // The label, looked up again at each activation, because the window may have closed since the
  // item was built.
  std::string window;
  Item item;
};

// The web view's own key for an editing command, shown beside its item.
Accelerator standard_key(Standard standard) {
  const auto ctrl = GDK_CONTROL_MASK;
  switch (standard) {
    case Standard::Undo:
      return {GDK_KEY_z, ctrl};
    case Standard::Redo:
      // The key value stays the lowercase z; Shift is expressed by the mask alone.
      return {GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
    case Standard::Cut:
      return {GDK_KEY_x, ctrl};
    case Standard::Copy:
      return {GDK_KEY_c, ctrl};
    case Standard::Paste:
      return {GDK_KEY_v, ctrl};
    case Standard::SelectAll:
      return {GDK_KEY_a, ctrl};
    case Standard::Minimize:
      return {GDK_KEY_m, ctrl};
    case Standard::CloseWindow:
      return {GDK_KEY_w, ctrl};
    default:
      // About, Hide, Hide Others and Show All have no key; add_keys reads a key of zero as none.
      return {};
  }
}

// Returns at once and leaves the dialog open beside the windows. `parent` may be null, in which
// case the dialog is tied to no window.
void show_about(Core& core, WindowEntry* parent) {
  const Identity& identity = core.context.identity;
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), identity.product_name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), identity.version.c_str());
  if (!identity.description.empty())
    gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dialog), identity.description.c_str());
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(parent->window));
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  // Closing the dialog by its button or through the window manager both emit "response", so this
  // one connection destroys it either way.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// Window and application actions finish inside the switch; editing commands only set `editing` and
// are run on the web view at the end. `entry` is null once the window has closed: actions on that
// window then do nothing, while About, Hide, Hide Others and Show All still work.
void run_standard(Core& core, const std::string& label, Standard standard) {
  WindowEntry* entry = core.find(label);
  auto& hidden = detail::state_of(core).hidden_by_menu;
  const char* editing = nullptr;
  switch (standard) {
    case Standard::About:
      show_about(core, entry);
      return;
    case Standard::Undo:
      editing = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case Standard::Redo:
      editing = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case Standard::Cut:
      editing = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case Standard::Copy:
      editing = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case Standard::Paste:
      editing = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case Standard::SelectAll:
      editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case Standard::Minimize:
      if (entry) gtk_window_iconify(GTK_WINDOW(entry->window));
      return;
    case Standard::CloseWindow:
      // As the window manager's close: the window's close listeners decide.
      if (entry) gtk_window_close(GTK_WINDOW(entry->window));
      return;
    case Standard::Hide:
    case Standard::HideOthers: {
      // A hidden window comes back through a tray icon or the menu of a window left on screen.
      // Hiding them all with no icon shown would leave nothing to bring them back (no taskbar
      // entry, no key): they are minimised instead.
      const bool minimise = standard == Standard::Hide && !tray::any_shown();
      for (auto& [other, window] : core.windows) {
        if (standard == Standard::HideOthers && other == label) continue;
        // Windows that were already invisible are not recorded, so Show All does not bring up one
        // the program itself keeps hidden. A minimised window still counts as visible to GTK and
        // is recorded.
        if (!gtk_widget_get_visible(window->window)) continue;
        // Recorded whether the window is hidden or minimised, as Show All undoes both.
        hidden.insert(other);
        if (minimise)
          gtk_window_iconify(GTK_WINDOW(window->window));
        else
          gtk_widget_hide(window->window);
      }
      return;
    }
    case Standard::ShowAll:
      // The set does not tell how a window was put away, so each one is both shown and
      // deiconified. Clearing it afterwards keeps a later Show All from touching windows that have
      // since been hidden in some other way.
      for (const auto& other : hidden) {
        if (WindowEntry* window = core.find(other)) {
          gtk_widget_show(window->window);
          gtk_window_deiconify(GTK_WINDOW(window->window));
        }
      }
      hidden.clear();
      return;
  }
  if (entry && editing) webkit_web_view_execute_editing_command(entry->view, editing);
}

// Whether the item is being activated by its accelerator on a repeated press of held keys.
bool activated_by_key_repeat(Core& core, const std::string& window) {
  WindowEntry* entry = core.find(window);
  // GTK returns a copy that belongs to the caller, hence the free below, after the last use of the
  // event. It is null when the item is activated from code and not by input.
  GdkEvent* event = gtk_get_current_event();
  if (event == nullptr) return false;
  // GdkEvent is a union: the type has to be checked before `key` is read, and a mouse click ends
  // here as no repeat.
  const bool repeat = entry != nullptr && event->type == GDK_KEY_PRESS &&
                      detail::is_repeated_key_press(entry->window, event->key);
  gdk_event_free(event);
  return repeat;
}

// Undo and Redo go on while their keys are held, as the web view's own editing keys (paste, a
// deletion) do; any other item runs once per press.
bool repeats_when_held(const Item& item) {
  return item.kind == Item::Kind::Standard &&
         (item.standard == Standard::Undo || item.standard == Standard::Redo);
}

// The locked core stays alive until the action is over. Repeats are filtered before the item's
// kind is looked at, so the rule holds for custom and standard items alike.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  auto core = activation->core.lock();
  if (!core) return;
  if (!repeats_when_held(activation->item) && activated_by_key_repeat(*core, activation->window)) return;
  if (activation->item.kind == Item::Kind::Standard) {
    detail::guarded("standard menu item",
                    [&] { run_standard(*core, activation->window, activation->item.standard); });
  } else {
    detail::dispatch_menu_event(*core, activation->item.id);
  }
}

// A label that shows the keys of `item` beside its text; with `icon`, the icon before both.
GtkWidget* item_content(GtkWidget* widget, const Item& item, GtkWidget** accel_label) {
  GtkWidget* label = gtk_accel_label_new(item.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // The label draws the accelerators of the widget it watches; without this link a key added to
  // the item would work but not be shown.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
  *accel_label = label;
  if (!item.icon) return label;
  // The 16 by 16 square stays in use if GTK cannot tell its menu icon size.
  int width = 16, height = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
  // Fits the image into the menu's icon square, keeping its proportions.
  const int source_width = gdk_pixbuf_get_width(item.icon.get());
  const int source_height = gdk_pixbuf_get_height(item.icon.get());
  // The longer side fills the square and the other follows: in a 16 by 16 square a 64 by 32 image
  // gets height 32 * 16 / 64 = 8. For 100 by 2 the division gives 0, raised to 1 because a pixbuf
  // needs a positive size.
  if (source_width >= source_height)
    height = std::max(1, source_height * width / source_width);
  else
    width = std::max(1, source_width * height / source_height);
  const auto scaled =
      sys::adopt(gdk_pixbuf_scale_simple(item.icon.get(), width, height, GDK_INTERP_BILINEAR));
  GtkWidget* image = gtk_image_new_from_pixbuf(scaled.get());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  return box;
}

// The items whose keys go to the page first. Minimize and Close Window are left out, so their keys
// stay in the bar's own group. A new editing command in run_standard belongs here too.
bool is_editing(Standard standard) {
  switch (standard) {
    case Standard::Undo:
    case Standard::Redo:
    case Standard::Cut:
    case Standard::Copy:
    case Standard::Paste:
    case Standard::SelectAll:
      return true;
    default:
      return false;
  }
}

// The keys of an item: working ones where a bar's accelerator group holds them, else only shown.
void add_keys(GtkWidget* widget, GtkWidget* label, const Item& item, GtkAccelGroup* accel_group) {
  Accelerator key;
  // May be replaced below by a second group that hangs on the bar's one. install_bar attaches just
  // the bar's group to the window, so keys in the second are fired by on_key_left_by_page.
  GtkAccelGroup* group = accel_group;
  if (item.kind == Item::Kind::Custom && !item.accelerator.empty()) {
    auto parsed = parse_accelerator(item.accelerator);
    // An unreadable accelerator leaves the item usable by click, without a key. This can happen
    // for page menus, which are not passed through validate as those of set_menu_bar are.
    if (!parsed) return;
    key = *parsed;
  } else if (item.kind == Item::Kind::Standard) {
    key = standard_key(item.standard);
    // The page sees the editing keys first (an editor of its own may use them), then the web
    // view's own bindings; only a key both leave runs the item.
    if (group != nullptr && is_editing(item.standard)) group = detail::keys_after_page(group);
  }
  if (key.key == 0) return;
  if (group == nullptr)
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key.key, key.modifiers);
  else
    gtk_widget_add_accelerator(widget, "activate", group, key.key, key.modifiers, GTK_ACCEL_VISIBLE);
}

}  // namespace

// The views point at string literals and so stay valid for the whole run. The switch has no
// default, which lets the compiler warn when a new standard item is not named here.
std::string_view standard_name(Standard standard) {
  switch (standard) {
    case Standard::About:
      return "about";
    case Standard::Hide:
      return "hide";
    case Standard::HideOthers:
      return "hide_others";
    case Standard::ShowAll:
      return "show_all";
    case Standard::Undo:
      return "undo";
    case Standard::Redo:
      return "redo";
    case Standard::Cut:
      return "cut";
    case Standard::Copy:
      return "copy";
    case Standard::Paste:
      return "paste";
    case Standard::SelectAll:
      return "select_all";
    case Standard::Minimize:
      return "minimize";
    case Standard::CloseWindow:
      return "close_window";
  }
  return "";
}

// Standard items and separators only, so a menu made of these needs no ids and no menu-event
// handler.
std::vector<Item> default_items() {
  return {Item::of(Standard::Undo, "Undo"),
          Item::of(Standard::Redo, "Redo"),
          Item::separator(),
          Item::of(Standard::Cut, "Cut"),
          Item::of(Standard::Copy, "Copy"),
          Item::of(Standard::Paste, "Paste"),
          Item::of(Standard::SelectAll, "Select All"),
          Item::separator(),
          Item::of(Standard::Minimize, "Minimize"),
          Item::of(Standard::CloseWindow, "Close Window")};
}

void on_menu_event(const AppHandle& app, MenuEventHandler handler) {
  auto core = detail::core_of(app);
  // The handler lists belong to the main thread, so the handler is handed over to it and takes
  // part in events dispatched after that has run. The captured core stays alive until then.
  app.run_on_main(
      [core, handler = std::move(handler)] { detail::state_of(*core).handlers.push_back(handler); });
}

}  // namespace menu

namespace detail {

// Returns a new widget for the caller to put into a menu or bar. `accel_group` may be null, and
// the item's key is then shown but does not work.
GtkWidget* build_menu_item(const std::shared_ptr<Core>& core, const std::string& window,
                           const menu::Item& item, GtkAccelGroup* accel_group) {
  if (item.kind == menu::Item::Kind::Separator) return gtk_separator_menu_item_new();
  // It is the presence of `checked` that makes a check item, so a value of false gives one that
  // starts unticked. GTK flips the tick on activation by itself; the item's description is not
  // updated here.
  const bool check = item.kind == menu::Item::Kind::Custom && item.checked.has_value();
  GtkWidget* widget = check ? gtk_check_menu_item_new() : gtk_menu_item_new();
  GtkWidget* label = nullptr;
  gtk_container_add(GTK_CONTAINER(widget), menu::item_content(widget, item, &label));
  gtk_widget_set_sensitive(widget, item.enabled);
  // Set before the handler is connected: setting the state activates the item.
  if (check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
  auto* activation = new menu::Activation{core, window, item};
  // The signal connection owns the activation: the lambda deletes it when the connection goes, at
  // the latest with the widget.
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(menu::on_activate), activation,
      [](gpointer data, GClosure*) { delete static_cast<menu::Activation*>(data); }, GConnectFlags(0));
  menu::add_keys(widget, label, item, accel_group);
  return widget;
}

}  // namespace detail
}  // namespace shell
