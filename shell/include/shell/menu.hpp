// Menus: a menu bar built from a description (standard items, custom items with ids,
// separators, accelerators), shown at the top of the windows the program names, and the
// application-wide menu-event handlers that receive the id of every custom item chosen in any
// menu of the program (menu bar, tray menu, menus built by pages).
//
// Standard items act as users of a Linux desktop expect: the Edit items run the web view's
// editing commands (their keys are the web view's own, so the page sees them first), Minimize
// and Close Window act on the window whose menu bar was used (Close Window goes through the
// window's close request), Hide hides the program's windows, Hide Others the program's other
// windows, Show All shows again the windows those two hid (there is no application-wide hide
// on Linux), About opens a non-modal about dialog. "CmdOrCtrl" in an accelerator is Ctrl.
//
// Main thread only, except `on_menu_event`, which may be called from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include "shell/app.hpp"

namespace shell::menu {

enum class Standard {
  About,
  Hide,
  HideOthers,
  ShowAll,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  CloseWindow
};

struct Item {
  enum class Kind { Custom, Separator, Standard };
  Kind kind = Kind::Custom;
  Standard standard = Standard::About;  // Standard items
  std::string text;                     // shown text (Custom and Standard)
  std::string id;                       // Custom: what its menu events report
  std::string accelerator;              // Custom: e.g. "CmdOrCtrl+Shift+D"; "" for none
  bool enabled = true;
  std::optional<bool> checked;      // Custom: a check item showing this state
  std::shared_ptr<GdkPixbuf> icon;  // shown beside the text at the menu's icon size; null for none

  static Item custom(std::string id, std::string text, std::string accelerator = {}, bool enabled = true);
  static Item separator();
  static Item of(Standard standard, std::string text);
};

// The name pages know a standard item by ("copy", "select_all", "close_window", ...).
std::string_view standard_name(Standard standard);

// The standard items of an application's default menu, as Linux users expect them: Undo, Redo,
// Cut, Copy, Paste, Select All, Minimize, Close Window, with separators between the groups.
std::vector<Item> default_items();

struct Submenu {
  std::string title;
  std::vector<Item> items;
  bool enabled = true;
};

// A key and its modifiers, as GTK's accelerator groups take them.
struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};
// Parses "Modifier+...+Key": modifiers CmdOrCtrl, CommandOrControl, Ctrl, Control, Cmd,
// Command, Super, Shift, Alt, Option (any case); the key a single character or a key name
// (F1, Enter, Escape, Space, Tab, Delete, Backspace, Up, Down, Left, Right, Home, End, Plus).
std::expected<Accelerator, std::string> parse_accelerator(const std::string& text);

// Checks a description without building anything: the errors `set_menu_bar` would give for it.
std::expected<void, std::string> validate(const std::vector<Submenu>& menus);

// Builds the menu bar and puts it at the top of each named window that exists (one copy per
// window, since a widget lives in one window), replacing an earlier one. Fails, leaving the
// windows as they were, when the description is invalid or a named window is missing.
std::expected<void, std::string> set_menu_bar(const AppHandle& app, const std::vector<Submenu>& menus,
                                              const std::vector<std::string>& windows);

using MenuEventHandler = std::function<void(AppHandle&, const std::string& id)>;
// Adds a handler that every menu event of the program reaches, on the main thread.
void on_menu_event(const AppHandle& app, MenuEventHandler handler);

}  // namespace shell::menu

namespace shell::menu {

// The page-side menu operations ("menu|new", "menu|popup"; shell operations, see
// OPERATIONS.md): a window keeps its 32 newest page menus; a description with an unknown kind,
// a duplicate or missing id, or more than 256 items is refused with a clear error and builds
// nothing. A page menu installed as a window's menu bar (or as the items of its Help menu)
// keeps that bar in step with every later change; when the menu is dropped, the bar keeps
// the items it showed last (its custom items still report their ids).
inline constexpr std::size_t PAGE_MENU_MAX_ITEMS = 256;
inline constexpr std::size_t PAGE_MENUS_PER_WINDOW = 32;

// The items of a page's menu description (its `items` value; null when absent), or why it is refused.
std::expected<std::vector<Item>, std::string> parse_page_menu(const Json* items);

}  // namespace shell::menu
