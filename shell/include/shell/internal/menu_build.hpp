// For the shell's own modules, not its users: the one builder of menu item widgets, used by menu
// bars and by the menus pages build, and the menu bars that page menus feed. Main thread only.
//
// A window's menu bar is rebuilt from its description after every change, so a bar fed by a
// page menu (the whole bar, or the items of its "Help" menu) always shows that menu's items.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "shell/internal/core.hpp"
#include "shell/menu.hpp"

namespace shell::detail {

// A widget for `item` acting for `window` (a standard item's action, a custom item's menu
// event). With an accelerator group its keys work in the window holding the group; without one
// (a pop-up menu) they are only shown beside the text.
GtkWidget* build_menu_item(const std::shared_ptr<Core>& core, const std::string& window,
                           const menu::Item& item, GtkAccelGroup* accel_group);

// The accelerator group of keys that reach the page before the items they activate, kept
// with a bar's group `bar_keys`: the web view of the bar's window activates them with the keys
// that neither the page nor the view itself used.
GtkAccelGroup* keys_after_page(GtkAccelGroup* bar_keys);

// Whether `event` is a press of a key already held down in `window` (a repeat), which must not
// activate a menu item again.
bool is_repeated_key_press(GtkWidget* window, const GdkEventKey& event);

// The labels of the windows that show a menu bar.
std::vector<std::string> windows_with_menu_bar(Core& core);

// Makes the page menu `menu` (its `items`) the whole menu bar of `window`: one clickable
// top-level entry per item. Fails when the window is missing.
std::expected<void, std::string> set_page_menu_bar(Core& core, const std::string& window, std::uint64_t menu,
                                                   const std::vector<menu::Item>& items);

// Makes the page menu's items the items of the "Help" menu of `window`'s menu bar. Fails when
// the window shows no menu bar or its bar has no "Help" menu.
std::expected<void, std::string> set_page_help_menu(Core& core, const std::string& window, std::uint64_t menu,
                                                    const std::vector<menu::Item>& items);

// The page menu `menu` now holds `items`: every bar it feeds shows them.
void page_menu_changed(Core& core, std::uint64_t menu, const std::vector<menu::Item>& items);

// The page menu `menu` is gone: the bars it fed keep what they show.
void page_menu_dropped(Core& core, std::uint64_t menu);

// `window` has gone: its page menus go with it (a later window under the same label starts
// with none).
void drop_page_menus_of(Core& core, const std::string& window);

}  // namespace shell::detail
